// The session proof on the link: SHA-256 and HMAC against their published
// vectors, the proof's form, the credentials file and the parent's
// admission with its replay window.
#include <gtest/gtest.h>

#include <string>

#include "../pxproxy/web/link_auth.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Reads two hex digits at a time into one byte, so "0102" gives the bytes 1 and 2. A last odd
// digit is dropped, and std::stoi throws on a pair that does not begin with a hex digit, which
// fails the test.
std::string Bytes(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(PxLinkAuth, Sha256AndHmacMatchTheirPublishedVectors)
{
    // FIPS 180 examples, and lengths around the padding's block edge.
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", PxHex(PxSha256("")));
    // The 3 bytes of "abc" fit one 64-byte block with their padding. The 56 bytes below do not:
    // with the 0x80 byte and the 8-byte length they need 65, so the padding spills into a second
    // block.
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", PxHex(PxSha256("abc")));
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              PxHex(PxSha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")));
    // A million bytes are exactly 15625 blocks of 64, so the padding makes up a whole block of its
    // own.
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
              PxHex(PxSha256(std::string(1000000, 'a'))));

    // RFC 4231, test cases 1-4, 6 and 7 (5 truncates the output).
    struct Case {
        std::string key, data, mac;
    };
    // 131 bytes are more than SHA-256's 64-byte block, so HMAC has to hash this key before using
    // it.
    const std::string longKey(131, '\xaa');
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {longKey,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.mac, PxHex(PxHmacSha256(c.key, c.data))) << c.data;

    // The strings that differ do so only in their last byte, or only in length: a comparison that
    // stopped early, or took a prefix for the whole, would fail here.
    EXPECT_TRUE(PxSameSecret("abc", "abc"));
    EXPECT_FALSE(PxSameSecret("abc", "abd"));
    EXPECT_FALSE(PxSameSecret("abc", "ab"));
}

TEST(PxLinkAuth, ProofCarriesNoSecretAndParsesBackExactly)
{
    const std::string secret = "s3cr3t-of-the-session";
    // The session id holds a space on purpose. It travels as hex, "user 7" as 757365722037, so
    // that no character of an id can be taken for a separator of the proof.
    const std::string value =
        PxSignLinkRequest(secret, "GET", "http://127.0.0.1:8080/a", "user 7", 0x0123456789abcdefull, 42, 1767000000);
    // The run is padded to 16 hex digits, its leading zero kept, while seq and time are decimal.
    // The mac's value is left out here and checked below against PxLinkMac.
    EXPECT_EQ(0u, value.find("PX-HMAC session=757365722037, run=0123456789abcdef, seq=42, time=1767000000, mac="))
        << value;
    EXPECT_EQ(std::string::npos, value.find(secret));
    PxLinkProof p;
    ASSERT_TRUE(PxParseLinkProof(value, &p)) << value;
    EXPECT_EQ("user 7", p.session);
    EXPECT_EQ(0x0123456789abcdefull, p.run);
    EXPECT_EQ(42u, p.seq);
    EXPECT_EQ(1767000000, p.time);
    // The mac is computed again from the parsed fields, as a receiver would do it, so a field that
    // changed on its way through the text would show up here.
    EXPECT_EQ(PxLinkMac(secret, "GET", "http://127.0.0.1:8080/a", p), p.mac);
    // Another method or target makes another mac.
    EXPECT_NE(PxLinkMac(secret, "POST", "http://127.0.0.1:8080/a", p), p.mac);
    EXPECT_NE(PxLinkMac(secret, "GET", "http://127.0.0.1:8080/b", p), p.mac);

    // A mac of the right length and case for the entries that end in "mac=". With it added, only
    // the defect named beside the entry is left to have it refused.
    const std::string mac(64, 'a');
    const char *const malformed[] = {
        "Basic dXNlcjpwYXNz",
        "PX-HMAC",
        "PX-HMAC session=75, run=0123456789abcdef, seq=1, time=5",               // no mac
        "PX-HMAC session=7, run=0123456789abcdef, seq=1, time=5, mac=",          // odd hex id
        "PX-HMAC session=75, run=0123, seq=1, time=5, mac=",                     // short run
        "PX-HMAC session=75, run=0123456789abcdef, seq=-1, time=5, mac=",        // negative
        "PX-HMAC session=75, run=0123456789abcdef, seq=1, seq=2, time=5, mac=",  // twice
        "PX-HMAC session=75, run=0123456789abcdef, seq=1, time=5, mac="
        "ABCD",                                                                      // upper-case, short
        "PX-HMAC session=75, run=0123456789abcdef, seq=1, time=5, mac=00, extra=1",  // unknown parameter
    };
    for (const char *m : malformed) {
        std::string v = m;
        // The size is checked first because size() - 4 would wrap around on a shorter string and
        // compare() would then throw.
        if (v.size() >= 4 && v.compare(v.size() - 4, 4, "mac=") == 0) v += mac;
        EXPECT_FALSE(PxParseLinkProof(v, &p)) << v;
    }
}

TEST(PxLinkAuth, CredentialsFileFormAndAccess)
{
    std::map<std::string, std::string> sessions;
    std::string error;
    // One text covers the whole form: comment and empty lines are skipped, blanks or a tab end the
    // id, the secret is the rest of the line with its inner space, and a carriage return before
    // the line end is not part of it.
    ASSERT_TRUE(PxParseCredentials("# sessions\n\nalice  secret one\r\nbob\tb-secret\n", &sessions, &error)) << error;
    EXPECT_EQ(2u, sessions.size());
    EXPECT_EQ("secret one", sessions["alice"]);
    EXPECT_EQ("b-secret", sessions["bob"]);
    // An id without a secret, an id given twice and a file without entries. Lines count from 1,
    // and a repeated id is reported at its second line.
    const struct {
        const char *text, *why;
    } bad[] = {{"alice\n", "line 1"}, {"a x\na y\n", "line 2"}, {"# none\n", "no session"}};
    for (const auto &b : bad) {
        EXPECT_FALSE(PxParseCredentials(b.text, &sessions, &error)) << b.text;
        EXPECT_NE(std::string::npos, error.find(b.why)) << error;
        // The secret in the second text is the single letter x, so no message for these texts may
        // contain that letter at all, not even inside a word.
        EXPECT_EQ(std::string::npos, error.find('x')) << "no secret in the message: " << error;
    }
#ifndef _WIN32
    const std::string path = test::JoinPath(test::NewDir("credentials"), "sessions");
    ASSERT_TRUE(test::WriteFileBytes(path, "alice topsecret\n"));
    // Reading by the group is allowed. The modes refused below add reading by others (0644),
    // writing by others (0602) or writing by the group (0660).
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    EXPECT_TRUE(PxLoadCredentials(path.c_str(), &sessions, &error)) << error;
    for (mode_t open : {0644, 0602, 0660}) {
        ASSERT_EQ(0, chmod(path.c_str(), open));
        // The mode is printed in decimal when this fails: 0644 shows as 420.
        EXPECT_FALSE(PxLoadCredentials(path.c_str(), &sessions, &error)) << open;
        EXPECT_NE(std::string::npos, error.find("other users")) << error;
        EXPECT_EQ(std::string::npos, error.find("topsecret")) << error;
    }
    EXPECT_FALSE(PxLoadCredentials((path + ".missing").c_str(), &sessions, &error));
#endif
}

TEST(PxLinkAuth, AdmitsFreshSignedRequestsOnceAndCountsEveryRefusal)
{
    // One admission state serves all the calls down to the counts, so their order matters: each
    // admitted number changes what is refused later, and each call adds to one count.
    PxAdmission a;
    a.sessions["alice"] = "alice-secret";
    a.windowSeconds = 120;
    const int64_t now = 1767000000;
    const std::string target = "http://10.0.0.1/x";
    auto proof = [&](const std::string &session, const std::string &secret, uint64_t run, uint64_t seq, int64_t time) {
        return PxSignLinkRequest(secret, "GET", target, session, run, seq, time);
    };
    // The parent's clock stands still at now, and only the time in the proof varies. As proof()
    // signs for GET, passing another method here makes the mac wrong.
    auto admit = [&](const std::string &value, const std::string &method = "GET") {
        return PxAdmit(&a, method, target, &value, now);
    };

    EXPECT_EQ(PX_ADMIT_UNSIGNED, PxAdmit(&a, "GET", target, nullptr, now));
    EXPECT_EQ(PX_ADMIT_UNSIGNED, admit("Basic YTpi"));
    // The secret is a real one, but the session is not listed, and that alone decides the result.
    EXPECT_EQ(PX_ADMIT_UNKNOWN, admit(proof("mallory", "alice-secret", 1, 1, now)));
    EXPECT_EQ(PX_ADMIT_BAD_MAC, admit(proof("alice", "guess", 1, 1, now)));
    EXPECT_EQ(PX_ADMIT_BAD_MAC, admit(proof("alice", "alice-secret", 1, 1, now), "POST")) << "method is signed";
    // One second beyond the window of 120, first in the past and then in the future: a child's
    // clock may be off either way.
    EXPECT_EQ(PX_ADMIT_STALE, admit(proof("alice", "alice-secret", 1, 1, now - 121)));
    EXPECT_EQ(PX_ADMIT_STALE, admit(proof("alice", "alice-secret", 1, 1, now + 121)));

    // In any order within the window, each sequence number once.
    for (uint64_t seq : {2, 1, 5, 3})
        EXPECT_EQ(PX_ADMIT_OK, admit(proof("alice", "alice-secret", 7, seq, now - 100))) << seq;
    EXPECT_EQ(PX_ADMIT_REPLAYED, admit(proof("alice", "alice-secret", 7, 1, now - 100)));
    // A newer time does not make a used number fresh. Number 4, skipped so far, is still admitted
    // after the higher 5.
    EXPECT_EQ(PX_ADMIT_REPLAYED, admit(proof("alice", "alice-secret", 7, 5, now)));
    EXPECT_EQ(PX_ADMIT_OK, admit(proof("alice", "alice-secret", 7, 4, now)));
    // Number 0 was not used before and is refused all the same, so a child has to count from 1.
    EXPECT_EQ(PX_ADMIT_REPLAYED, admit(proof("alice", "alice-secret", 7, 0, now)));
    // Far ahead, then what fell out of the 64 below it cannot be told apart.
    EXPECT_EQ(PX_ADMIT_OK, admit(proof("alice", "alice-secret", 7, 100, now)));
    // With 100 the highest, 6 is 94 behind and refused although it was never used, while 37 is 63
    // behind and still admitted, once.
    EXPECT_EQ(PX_ADMIT_REPLAYED, admit(proof("alice", "alice-secret", 7, 6, now)));
    EXPECT_EQ(PX_ADMIT_OK, admit(proof("alice", "alice-secret", 7, 37, now)));
    EXPECT_EQ(PX_ADMIT_REPLAYED, admit(proof("alice", "alice-secret", 7, 37, now)));
    // A jump of exactly 64 leaves the old highest, 100, at the very edge of the window, where it
    // must still be known as used.
    EXPECT_EQ(PX_ADMIT_OK, admit(proof("alice", "alice-secret", 7, 100 + 64, now)));
    EXPECT_EQ(PX_ADMIT_REPLAYED, admit(proof("alice", "alice-secret", 7, 100, now))) << "the old highest is kept";
    // A new run of the child starts its count again.
    EXPECT_EQ(PX_ADMIT_OK, admit(proof("alice", "alice-secret", 8, 1, now)));

    // The nine are 2, 1, 5, 3, 4, 100, 37 and 164 of run 7, and 1 of run 8. The six replays are 1,
    // 5, 0, 6, 37 and 100. A call added above has to be added here too.
    EXPECT_EQ(9u, a.counts[PX_ADMIT_OK].load());
    EXPECT_EQ(2u, a.counts[PX_ADMIT_UNSIGNED].load());
    EXPECT_EQ(1u, a.counts[PX_ADMIT_UNKNOWN].load());
    EXPECT_EQ(2u, a.counts[PX_ADMIT_BAD_MAC].load());
    EXPECT_EQ(2u, a.counts[PX_ADMIT_STALE].load());
    EXPECT_EQ(6u, a.counts[PX_ADMIT_REPLAYED].load());

    // Runs are remembered while their proofs may still be fresh; the table
    // is bounded, and only runs whose every proof went stale make room.
    PxAdmission small;
    small.sessions["alice"] = "k";
    small.maxRuns = 2;
    // Takes the time signed into the proof apart from the parent's clock, so that a case can let
    // time pass. The number is always 1, so only the run tells the proofs apart.
    auto admitSmall = [&](uint64_t run, int64_t time, int64_t at) {
        const std::string v = PxSignLinkRequest("k", "GET", target, "alice", run, 1, time);
        return PxAdmit(&small, "GET", target, &v, at);
    };
    EXPECT_EQ(PX_ADMIT_OK, admitSmall(1, now, now));
    EXPECT_EQ(PX_ADMIT_OK, admitSmall(2, now, now));
    EXPECT_EQ(PX_ADMIT_REPLAYED, admitSmall(3, now, now)) << "no room while runs 1 and 2 may be replayed";
    // The window is the default one here, and the test relies on its being under 121 seconds: only
    // then have runs 1 and 2 gone stale and left room for run 3.
    EXPECT_EQ(PX_ADMIT_OK, admitSmall(3, now + 121, now + 121));
    EXPECT_EQ(PX_ADMIT_STALE, admitSmall(1, now, now + 121)) << "a forgotten run's old proofs are stale";
}

}  // namespace
