// pxproxy's web pieces on their own: chunked bodies, the gzip link, the
// destination rule, answer heads and targets, and the caching decisions.
#include <gtest/gtest.h>

#include <random>

#include "../pxproxy/web/web.h"
#include "platform/platform.h"

namespace {

// Feeds text to a decoder in pieces of `piece` bytes; returns what was
// consumed in all and the data.
size_t DecodeInPieces(const std::string &text, size_t piece, PxChunkedDecoder *d, std::string *data)
{
    // Each call starts at `at`, so the pieces follow one another without a gap as long as the
    // decoder takes each one whole. The sum of what was taken then tells the caller where in the
    // text the decoder stopped.
    size_t used = 0;
    for (size_t at = 0; at < text.size() && d->state != PX_CHUNK_DONE && d->state != PX_CHUNK_BAD; at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        const size_t took = PxChunkedDecode(d, text.data() + at, n, data);
        used += took;
        // Taking less than was offered means the decoder stopped inside this piece. Going on would
        // be wrong, because `at` moves by a whole piece and the bytes left over would be skipped.
        if (took < n) break;
    }
    return used;
}

// Chunk boundaries must not depend on how the bytes arrive, so the same stream is cut in four
// ways. The second chunk has size A, which is ten bytes: a blank, seven digits, CR and LF. That CR
// LF is data, so a decoder that looked for line ends instead of counting would lose it.
TEST(PxChunked, DecodesInAnyPiecesAndStopsWhereTheBodyEnds)
{
    // Extensions, upper-case hex, a trailer, and the next message behind it.
    const std::string body = "5;name=v\r\nhello\r\nA\r\n 0123456\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // A second message stands behind the body so that the count of consumed bytes means something:
    // one byte too many would eat into the next request on the same connection.
    const std::string next = "GET / HTTP/1.1\r\n\r\n";
    // Pieces of one byte split each CR from its LF and each field from its colon; the last size
    // hands over everything in one call.
    for (size_t piece : {size_t(1), size_t(2), size_t(7), body.size() + next.size()}) {
        SCOPED_TRACE(piece);
        PxChunkedDecoder d;
        std::string data;
        // The count covers the trailer and the blank line after it, not just the chunks, and none
        // of the request behind them.
        EXPECT_EQ(body.size(), DecodeInPieces(body + next, piece, &d, &data));
        EXPECT_EQ(PX_CHUNK_DONE, d.state);
        EXPECT_EQ("hello 0123456\r\n", data);
    }
}

TEST(PxChunked, MalformedFramingIsBad)
{
    // The last text stops right after its size line, so the size itself has to be refused; a
    // decoder that accepted it would just be waiting for data and not be in the bad state.
    const char *const bad[] = {
        "zz\r\nhello\r\n0\r\n\r\n",   // no hex size
        "5\r\nhelloXX\r\n0\r\n\r\n",  // data longer than its size
        "5 x\r\nhello\r\n0\r\n\r\n",  // junk after the size
        "1000000000000000\r\n",       // a size that overflows
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        PxChunkedDecoder d;
        std::string data;
        // Only the final state is checked, as the place where the decoder gives up differs from
        // text to text.
        DecodeInPieces(text, 3, &d, &data);
        EXPECT_EQ(PX_CHUNK_BAD, d.state);
    }
    // A size line without an end is refused once it is too long to be one.
    PxChunkedDecoder d;
    const std::string endless(10000, '1');
    // No string for data is given: the input never gets past a size line, so there is no body byte
    // to hand on.
    PxChunkedDecode(&d, endless.data(), endless.size(), nullptr);
    EXPECT_EQ(PX_CHUNK_BAD, d.state);
}

// Sizes 15 and 16 are F and 10 in hex, the step from one digit to two; 70000 is 11170, five
// digits. The empty piece in the middle must add nothing, since a chunk of size 0 ends a body and
// the pieces after it would be lost.
TEST(PxChunked, WhatIsEncodedDecodesToTheSameBytes)
{
    std::string framed;
    std::string original;
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. Random bytes
    // may also hold CR, LF and zero, which must pass through as plain data.
    std::mt19937 random(7);
    for (size_t size : {size_t(1), size_t(0), size_t(15), size_t(16), size_t(70000)}) {
        std::string piece(size, '\0');
        for (char &c : piece) c = static_cast<char>(random());
        original += piece;
        PxChunkedAppend(&framed, piece.data(), piece.size());
    }
    framed += PxChunkedEnd();
    PxChunkedDecoder d;
    std::string data;
    // Consuming all of `framed` shows that the only end the decoder met was the one PxChunkedEnd
    // wrote.
    EXPECT_EQ(framed.size(), PxChunkedDecode(&d, framed.data(), framed.size(), &data));
    EXPECT_EQ(PX_CHUNK_DONE, d.state);
    EXPECT_EQ(original, data);
}

TEST(PxGzip, RoundTripInPiecesAndDamageIsRefused)
{
    std::string text;
    // The numbers repeat after 97 lines, so the text is long enough for many feeds of 4096 bytes
    // and still shrinks to less than a fifth.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
    PxGzip out;
    ASSERT_TRUE(PxGzipBeginDeflate(&out));
    std::string packed;
    for (size_t at = 0; at < text.size(); at += 4096)
        ASSERT_TRUE(PxGzipFeed(&out, text.data() + at, std::min<size_t>(4096, text.size() - at), false, &packed));
    // The last feed has no input and only sets the finish flag. It brings out what the compressor
    // still holds and the gzip trailer; without it `packed` would be cut short and the inflater
    // below would not reach its end.
    ASSERT_TRUE(PxGzipFeed(&out, nullptr, 0, true, &packed));
    EXPECT_EQ(text.size(), out.in);
    EXPECT_EQ(packed.size(), out.out);
    EXPECT_LT(packed.size() * 5, text.size());  // text compresses well
    PxGzipEnd(&out);

    PxGzip in;
    ASSERT_TRUE(PxGzipBeginInflate(&in));
    std::string plain;
    // Pieces of 100 bytes do not line up with anything in the packed stream. The finish flag stays
    // false throughout: the inflater finds the end in the data itself and reports it in `ended`.
    for (size_t at = 0; at < packed.size(); at += 100)
        ASSERT_TRUE(PxGzipFeed(&in, packed.data() + at, std::min<size_t>(100, packed.size() - at), false, &plain));
    EXPECT_TRUE(in.ended);
    EXPECT_EQ(text, plain);
    PxGzipEnd(&in);

    // The bytes changed lie in the middle, in the compressed data, so the gzip header is intact
    // and the stream begins like a good one.
    std::string damaged = packed;
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    PxGzip broken;
    ASSERT_TRUE(PxGzipBeginInflate(&broken));
    std::string ignored;
    // Damage may show in two ways: the feed fails, or it succeeds but the end is never reached.
    // Either will do, so only success together with `ended` counts as the damage going unnoticed.
    EXPECT_FALSE(PxGzipFeed(&broken, damaged.data(), damaged.size(), false, &ignored) && broken.ended);
    PxGzipEnd(&broken);

    PxGzip notGzip;
    ASSERT_TRUE(PxGzipBeginInflate(&notGzip));
    // Gzip starts with two fixed bytes which this text lacks, so the feed itself must fail, not
    // wait for more input. The 20 is the length of the text.
    EXPECT_FALSE(PxGzipFeed(&notGzip, "plain text, not gzip", 20, false, &ignored));
    PxGzipEnd(&notGzip);
}

uint32_t Address(const char *dotted) { return OsParseIPv4(dotted); }

TEST(PxDestinations, RuleAllowsItsNetworksOnly)
{
    PxDestinationRule rule;
    std::string error;
    ASSERT_TRUE(PxParseDestinationRule("127.0.0.0/8, 10.1.2.3 192.168.0.0/16", &rule, &error)) << error;
    struct {
        const char *address;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},    {"127.255.255.254", true}, {"10.1.2.3", true},   {"10.1.2.4", false},
        {"192.168.77.1", true}, {"192.169.0.1", false},    {"128.0.0.1", false}, {"0.0.0.0", false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.allowed, PxDestinationAllowed(rule, Address(c.address))) << c.address;

    // No text: no limit. "0.0.0.0/0": everything, said on purpose.
    ASSERT_TRUE(PxParseDestinationRule("", &rule, &error));
    // The same rule object held three networks a moment ago, so a successful parse has to replace
    // the old content, not add to it.
    EXPECT_FALSE(rule.limited);
    EXPECT_TRUE(PxDestinationAllowed(rule, Address("8.8.8.8")));
    ASSERT_TRUE(PxParseDestinationRule("0.0.0.0/0", &rule, &error));
    // A limit that covers everything is still a limit: `limited` tells whether a rule was given,
    // not whether it shuts anything out. A prefix of 0 is also an edge case for masks, as shifting
    // a 32-bit value by 32 is undefined in C++.
    EXPECT_TRUE(rule.limited);
    EXPECT_TRUE(PxDestinationAllowed(rule, Address("8.8.8.8")));

    for (const char *bad : {"127.0.0.0/33", "127.0.0", "127.0.0.1/", "localhost", "256.0.0.1", "1.2.3.4/8x"}) {
        // The copy starts out limited, from the /0 above. A parser that cleared the rule before it
        // found the mistake would leave it unlimited, and the check on `limited` would catch that.
        PxDestinationRule kept = rule;
        EXPECT_FALSE(PxParseDestinationRule(bad, &kept, &error)) << bad;
        EXPECT_TRUE(kept.limited) << "a refused text leaves the rule as it was";
    }
}

TEST(PxText, PortsNamesAndBlanksReadAlikeEverywhere)
{
    // 4294967376 is 2^32 + 80: it must not wrap round to port 80.
    struct {
        const char *text;
        int port;  // -1: refused
    } ports[] = {
        {"80", 80},  {"65535", 65535}, {"000443", 443}, {"0", -1},  {"65536", -1},      {"", -1},
        {"+80", -1}, {"-1", -1},       {" 80", -1},     {"8o", -1}, {"4294967376", -1},
    };
    for (const auto &p : ports) {
        SCOPED_TRACE(p.text);
        uint16_t port = 0;
        // The number is compared only for accepted texts. 65536 has to be refused by range, since
        // cut to 16 bits it would become 0.
        ASSERT_EQ(p.port >= 0, PxParsePort(p.text, &port));
        if (p.port >= 0) {
            EXPECT_EQ(p.port, port);
        }
    }
    EXPECT_TRUE(PxSameName("CONTENT-length", "Content-Length"));
    // A prefix must not match from either side, so the lengths count as well as the letters.
    EXPECT_FALSE(PxSameName("Content-Len", "Content-Length"));
    EXPECT_FALSE(PxSameName("Content-Lengthy", "Content-Length"));
    EXPECT_EQ("a \t b", PxTrim("\t a \t b  "));
    EXPECT_EQ("", PxTrim(" \t "));
}

TEST(PxMessage, AnswerHeadsTargetsAndHopFields)
{
    // The line without a colon is dropped and the head still accepted, which leaves two fields.
    // Blanks around a value go, so Via is written back with a single one, and the text after the
    // empty line is not part of the head.
    PxAnswerHead head;
    ASSERT_TRUE(
        PxParseAnswerHead("HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\nbroken line\r\nVia:  x \r\n\r\nbody", &head));
    EXPECT_EQ(304, head.status);
    EXPECT_EQ("Not Modified", head.reason);
    ASSERT_EQ(2u, head.fields.size());
    EXPECT_EQ("x", PxFindField(head.fields, "via")->value);
    EXPECT_EQ("HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\nVia: x\r\n\r\n", PxFormatAnswerHead(head));
    // A status needs three digits and no leading zero, and a head without its closing empty line
    // is incomplete.
    for (const char *bad :
         {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 020 OK\r\n\r\n", "HTTX/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n"})
        EXPECT_FALSE(PxParseAnswerHead(bad, &head)) << bad;

    // The fragment is cut off but the query stays, and a query right after the host gets a slash
    // in front. Scheme and host ignore case, with the host stored in small letters.
    struct {
        const char *target;
        bool ok;
        const char *host;
        uint16_t port;
        const char *path;
    } targets[] = {
        {"http://127.0.0.1:8080/a?b#c", true, "127.0.0.1", 8080, "/a?b"},
        {"HTTP://LocalHost", true, "localhost", 80, "/"},
        {"http://host?q", true, "host", 80, "/?q"},
        {"https://host/", false, "", 0, ""},
        {"http://user@host/", false, "", 0, ""},
        {"http://host:0/", false, "", 0, ""},
        {"http://host:99999/", false, "", 0, ""},
        {"http://[::1]/", false, "", 0, ""},
        {"/relative", false, "", 0, ""},
    };
    for (const auto &t : targets) {
        SCOPED_TRACE(t.target);
        PxTarget out;
        ASSERT_EQ(t.ok, PxParseHttpTarget(t.target, &out));
        if (!t.ok) continue;
        EXPECT_EQ(t.host, out.host);
        EXPECT_EQ(t.port, out.port);
        EXPECT_EQ(t.path, out.path);
    }
    PxTarget authority;
    // The number passed in is only the default: the port in the text wins over 443 here, and the
    // call below, which has none, falls back to it.
    ASSERT_TRUE(PxParseAuthority("127.0.0.1:8443", 443, &authority));
    EXPECT_EQ(8443, authority.port);
    ASSERT_TRUE(PxParseAuthority("localhost", 443, &authority));
    EXPECT_EQ(443, authority.port);

    std::vector<PxHeader> fields = {{"Host", "h"},
                                    {"Connection", "close, X-Private"},
                                    {"X-Private", "1"},
                                    {"Keep-Alive", "5"},
                                    {"Proxy-Connection", "keep-alive"},
                                    {"Transfer-Encoding", "chunked"},
                                    {"TE", "trailers"},
                                    {"Upgrade", "h2c"},
                                    {"Proxy-Authorization", "Basic x"},
                                    {"Accept", "*/*"}};
    // X-Private goes only because Connection names it, so that list has to be read before
    // Connection itself is removed. Of ten fields two are left, in their old order.
    PxRemoveHopFields(&fields);
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ("Host", fields[0].name);
    EXPECT_EQ("Accept", fields[1].name);
    // A token matches up to its equals sign, but not as the mere beginning of a longer word.
    EXPECT_TRUE(PxHasToken("no-cache, max-age=0", "max-age"));
    EXPECT_FALSE(PxHasToken("no-cachex", "no-cache"));
}

TEST(PxFreshness, HttpDatesInTheirThreeForms)
{
    int64_t t = 0;
    const int64_t expected = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    // The second form has a two-digit year, 94 for 1994, and the third pads the day with a blank
    // and names no zone.
    for (const char *form :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        ASSERT_TRUE(PxParseHttpDate(form, &t)) << form;
        EXPECT_EQ(expected, t) << form;
    }
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", PxFormatHttpDate(expected));
    ASSERT_TRUE(PxParseHttpDate(PxFormatHttpDate(1798000000), &t));
    EXPECT_EQ(1798000000, t);
    for (const char *bad : {"0", "-1", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 32 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT junk", ""})
        EXPECT_FALSE(PxParseHttpDate(bad, &t)) << bad;
}

TEST(PxFreshness, WhatIsKeptAndForHowLong)
{
    // The clock is a fixed number handed to the functions, so the results do not depend on when
    // the test runs.
    const int64_t now = 1798000000;
    const std::string date = PxFormatHttpDate(now);
    // An answer is kept when it can be used for a while or at least be checked again later, so a
    // lifetime of 0 with a validator is stored and one without is not. For Expires the lifetime is
    // counted from Date: 120 seconds apart gives 120.
    struct Case {
        const char *what;
        std::vector<PxHeader> request;
        int status;
        std::vector<PxHeader> answer;
        bool store;
        int64_t fresh;
        size_t vary;
    } cases[] = {
        {"max-age", {}, 200, {{"Cache-Control", "public, max-age=60"}}, true, 60, 0},
        {"s-maxage wins for a shared cache", {}, 200, {{"Cache-Control", "max-age=60, s-maxage=5"}}, true, 5, 0},
        {"Expires against Date", {}, 200, {{"Date", date}, {"Expires", PxFormatHttpDate(now + 120)}}, true, 120, 0},
        {"Expires that is no date", {}, 200, {{"Expires", "0"}, {"ETag", "\"e\""}}, true, 0, 0},
        {"no lifetime, a validator", {}, 200, {{"Last-Modified", date}}, true, 0, 0},
        {"no lifetime, no validator", {}, 200, {{"Content-Type", "text/plain"}}, false, 0, 0},
        {"no-cache: kept to revalidate",
         {},
         200,
         {{"Cache-Control", "no-cache, max-age=60"}, {"ETag", "\"e\""}},
         true,
         0,
         0},
        {"no-store", {}, 200, {{"Cache-Control", "max-age=60, no-store"}}, false, 0, 0},
        {"private", {}, 200, {{"Cache-Control", "private, max-age=60"}}, false, 0, 0},
        {"Set-Cookie", {}, 200, {{"Cache-Control", "max-age=60"}, {"Set-Cookie", "a=b"}}, false, 0, 0},
        {"Authorization", {{"Authorization", "Basic x"}}, 200, {{"Cache-Control", "max-age=60"}}, false, 0, 0},
        {"client's no-store", {{"Cache-Control", "no-store"}}, 200, {{"Cache-Control", "max-age=60"}}, false, 0, 0},
        {"not a 200", {}, 404, {{"Cache-Control", "max-age=60"}}, false, 0, 0},
        {"Vary by fields",
         {},
         200,
         {{"Cache-Control", "max-age=60"}, {"Vary", "Accept-Encoding, Accept-Language"}},
         true,
         60,
         2},
        {"Vary *", {}, 200, {{"Cache-Control", "max-age=60"}, {"Vary", "*"}}, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PxAnswerHead answer;
        answer.version = "HTTP/1.1";
        answer.status = c.status;
        answer.fields = c.answer;
        PxStoreDecision d = PxDecideStore(c.request, answer, now);
        EXPECT_EQ(c.store, d.store);
        // For a refused answer `fresh` and `vary` are only fillers, so they are not compared.
        if (!c.store) continue;
        EXPECT_EQ(c.fresh, d.freshSeconds);
        EXPECT_EQ(c.vary, d.vary.size());
    }

    // A 304 brings new lifetimes and validators, never a new length; the
    // copy is as old as the 304 says, not as it was.
    PxAnswerHead stored;
    stored.fields = {{"Content-Length", "5"}, {"ETag", "\"1\""}, {"Cache-Control", "max-age=1"}, {"Age", "500"}};
    PxAnswerHead notModified;
    notModified.fields = {{"ETag", "\"2\""}, {"Cache-Control", "max-age=90"}, {"Content-Length", "0"}};
    PxRefreshFields(&stored, notModified);
    EXPECT_EQ("5", PxFindField(stored.fields, "Content-Length")->value);
    EXPECT_EQ("\"2\"", PxFindField(stored.fields, "ETag")->value);
    EXPECT_EQ(nullptr, PxFindField(stored.fields, "Age"));
    EXPECT_EQ(90, PxDecideStore(
                      {},
                      [&] {
                          // `stored` has only its fields filled in, and a status other than 200 is
                          // not kept, so the copy gets one. Had the old Age of 500 survived the
                          // refresh, it would have used up the 90 seconds and left 0.
                          PxAnswerHead h = stored;
                          h.status = 200;
                          return h;
                      }(),
                      now)
                      .freshSeconds);
}

// The age an answer comes with is taken off its lifetime: the hops before
// kept it that long already. What Age says, or what Date shows, whichever
// is more, and the time the answer took to come.
TEST(PxFreshness, AReceivedAgeShortensTheLifetime)
{
    const int64_t now = 1798000000;
    // A negative `ago` puts Date ahead of `now`, which stands for a server whose clock runs fast.
    auto dated = [now](int64_t ago) { return PxHeader{"Date", PxFormatHttpDate(now - ago)}; };
    const PxHeader maxAge{"Cache-Control", "max-age=60"}, etag{"ETag", "\"e\""};
    // With Date 30 seconds back and Expires 90 ahead, the lifetime is 120. An age of 30 leaves 90,
    // and an Age field of 50 outweighs Date and leaves 70. With max-age=60, an Age of 10 and a
    // delay of 3 the age is 13 and 47 are left. The remainder never goes below 0.
    struct Case {
        const char *what;
        std::vector<PxHeader> answer;
        int64_t delay;
        bool store;
        int64_t fresh, age;
    } cases[] = {
        {"no Age", {maxAge}, 0, true, 60, 0},
        {"Age below max-age", {maxAge, {"Age", "20"}}, 0, true, 40, 20},
        {"Age at max-age: stale, kept to revalidate", {maxAge, {"Age", "60"}, etag}, 0, true, 0, 60},
        {"Age past max-age, no validator", {maxAge, {"Age", "61"}}, 0, false, 0, 0},
        {"s-maxage", {{"Cache-Control", "max-age=600, s-maxage=30"}, {"Age", "10"}}, 0, true, 20, 10},
        {"Expires against an old Date", {dated(30), {"Expires", PxFormatHttpDate(now + 90)}}, 0, true, 90, 30},
        {"Expires, Age past what Date shows",
         {dated(30), {"Expires", PxFormatHttpDate(now + 90)}, {"Age", "50"}},
         0,
         true,
         70,
         50},
        {"Date shows more than Age", {maxAge, dated(25), {"Age", "5"}}, 0, true, 35, 25},
        {"a Date ahead of our clock ages nothing", {maxAge, dated(-100)}, 0, true, 60, 0},
        {"the time it took to come", {maxAge, {"Age", "10"}}, 3, true, 47, 13},
        {"a list: its first member", {maxAge, {"Age", "10, 40"}}, 0, true, 50, 10},
        {"two fields: the first", {maxAge, {"Age", "30"}, {"Age", "5"}}, 0, true, 30, 30},
        {"negative: ignored", {maxAge, {"Age", "-5"}}, 0, true, 60, 0},
        {"not a number: ignored", {maxAge, {"Age", "ten"}}, 0, true, 60, 0},
        {"a fraction: ignored", {maxAge, {"Age", "1.5"}}, 0, true, 60, 0},
        {"a sign: ignored", {maxAge, {"Age", "+5"}}, 0, true, 60, 0},
        {"empty: ignored", {maxAge, {"Age", ""}}, 0, true, 60, 0},
        {"huge: 2^31, stale", {maxAge, {"Age", "99999999999999999999999"}, etag}, 0, true, 0, PX_AGE_MOST},
        {"huge beside a huge lifetime",
         {{"Cache-Control", "max-age=999999999999"}, {"Age", "99999999999999999999999"}},
         0,
         true,
         999999999999 - PX_AGE_MOST,
         PX_AGE_MOST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PxAnswerHead answer;
        answer.status = 200;
        answer.fields = c.answer;
        const PxStoreDecision d = PxDecideStore({}, answer, now, c.delay);
        EXPECT_EQ(c.store, d.store);
        // The table holds 0 as the age of the refused case although its Age field says 61, so the
        // comparison must stop here.
        if (!c.store) continue;
        EXPECT_EQ(c.fresh, d.freshSeconds);
        EXPECT_EQ(c.age, d.age);
        // The age worked out on its own has to agree with the one in the decision, or the same
        // answer would have two ages.
        EXPECT_EQ(c.age, PxAnswerAge(c.answer, now, c.delay));
    }
}

}  // namespace
