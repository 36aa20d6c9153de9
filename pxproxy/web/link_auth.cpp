// SHA-256 and HMAC of our own: neither build has a crypto library in
// common (the Windows cross build has none), and the link needs no more
// than these two.
#include "link_auth.h"
#include "text.h"

#include <cstdio>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// Signs requests on the child's side of the link and checks those signatures on the parent's.
// PxSignLinkRequest and PxAdmit both get the MAC from PxLinkMac, so the two sides sign the same
// text. PxAdmit parses the proof, finds the secret among the sessions that PxLoadCredentials read,
// compares the MACs, checks the time and last consults the run's window of sequence numbers. The
// session map is read without a lock, so it must be filled before requests are admitted; the table
// of runs is touched only under the admission's mutex.
const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1..31, since shifting a 32-bit value by 32 is undefined; the callers here pass 2
// to 25.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one block into h in place. p must have 64 readable bytes, and blocks must come in message
// order, as each starts from the state the last one left.
void Block(uint32_t h[8], const uint8_t *p)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    // Each further word needs earlier ones, so the order matters: w[16] is made of w[0], w[1],
    // w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eighth working word is called k because h already names the state. The sums are meant to
    // wrap at 32 bits.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds' result is added to the old state, not stored over it; that chains the blocks.
    const uint32_t sums[8] = {a, b, c, d, e, f, g, k};
    for (int i = 0; i < 8; ++i) h[i] += sums[i];
}

// Lower case only, and empty text fails. Unhex and PxParseLinkProof count on both, so a missing
// value is refused.
bool IsHex(const std::string &s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return !s.empty();
}

bool Unhex(const std::string &s, std::string *out)
{
    if (s.size() % 2 || !IsHex(s)) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        // Valid only for digits that IsHex let through: "4a" gives 4 << 4 | 10, the byte 0x4a.
        auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out->push_back(static_cast<char>(v(s[i]) << 4 | v(s[i + 1])));
    }
    return true;
}

// Decimal digits only, below 2^63.
bool Unsigned(const std::string &s, uint64_t *out)
{
    // At most 18 digits keep the value below 10^18, so std::stoull cannot overflow and throw, and
    // the later cast to int64_t cannot turn negative.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoull(s);
    return true;
}

}  // namespace

PxDigest PxSha256(const std::string &data)
{
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data());
    // The full blocks are hashed where they lie: of 130 bytes, 128 go here and 2 are left for the
    // tail.
    size_t whole = data.size() / 64 * 64;
    for (size_t i = 0; i < whole; i += 64) Block(h, p + i);
    // The tail, the 0x80 byte and the length in bits fill one or two blocks.
    uint8_t tail[128] = {};
    const size_t left = data.size() - whole;
    std::memcpy(tail, p + whole, left);
    tail[left] = 0x80;
    // The marker and the length take 9 bytes: 55 left over fill one block exactly, 56 need a
    // second.
    const size_t blocks = left + 9 > 64 ? 2 : 1;
    const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    // Big-endian, in the last eight bytes of the final block: a message of 3 bytes has 24 bits, so
    // the last byte is 0x18.
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t b = 0; b < blocks; ++b) Block(h, tail + 64 * b);
    PxDigest d;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) d[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
    return d;
}

PxDigest PxHmacSha256(const std::string &key, const std::string &data)
{
    std::string k = key;
    // A key of exactly 64 bytes is used as it is; a longer one shrinks to its 32-byte digest, and
    // the resize below pads it with zeros to a block.
    if (k.size() > 64) {
        const PxDigest kd = PxSha256(k);
        k.assign(kd.begin(), kd.end());
    }
    k.resize(64, '\0');
    std::string inner(64, '\0'), outer(64, '\0');
    for (int i = 0; i < 64; ++i) {
        inner[i] = static_cast<char>(k[i] ^ 0x36);
        outer[i] = static_cast<char>(k[i] ^ 0x5c);
    }
    const PxDigest in = PxSha256(inner + data);
    return PxSha256(outer + std::string(in.begin(), in.end()));
}

std::string PxHex(const uint8_t *bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

bool PxSameSecret(const std::string &a, const std::string &b)
{
    // Lengths may differ openly: PxAdmit compares two MACs of 64 digits each.
    if (a.size() != b.size()) return false;
    // Collects the differing bits of all positions instead of stopping at the first; volatile
    // keeps the compiler from cutting the loop short.
    volatile unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ = differ | static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string PxLinkMac(const std::string &secret, const std::string &method, const std::string &target,
                      const PxLinkProof &proof)
{
    char run[17];
    // Zero-padded to a fixed 16 digits, so the number a parent parsed prints back to the text the
    // child signed.
    std::snprintf(run, sizeof run, "%016llx", static_cast<unsigned long long>(proof.run));
    const std::string text = std::string("PX-HMAC1\n") + method + "\n" + target + "\n" + proof.session + "\n" + run +
                             "\n" + std::to_string(proof.seq) + "\n" + std::to_string(proof.time);
    return PxHex(PxHmacSha256(secret, text));
}

std::string PxSignLinkRequest(const std::string &secret, const std::string &method, const std::string &target,
                              const std::string &session, uint64_t run, uint64_t seq, int64_t time)
{
    // The mac stays empty, as PxLinkMac signs the other fields and does not read it.
    PxLinkProof proof{session, run, seq, time, ""};
    char runText[17];
    std::snprintf(runText, sizeof runText, "%016llx", static_cast<unsigned long long>(run));
    // The id goes in hex: it may hold any character but a line break.
    return std::string(PX_LINK_SCHEME) +
           " session=" + PxHex(reinterpret_cast<const uint8_t *>(session.data()), session.size()) + ", run=" + runText +
           ", seq=" + std::to_string(seq) + ", time=" + std::to_string(time) +
           ", mac=" + PxLinkMac(secret, method, target, proof);
}

bool PxParseLinkProof(const std::string &value, PxLinkProof *out)
{
    const std::string scheme = PX_LINK_SCHEME;
    // The length test comes first, so that the character after the scheme exists when it is looked
    // at.
    if (value.size() <= scheme.size() || !PxSameName(value.substr(0, scheme.size()), PX_LINK_SCHEME) ||
        (value[scheme.size()] != ' ' && value[scheme.size()] != '\t'))
        return false;
    std::map<std::string, std::string> params;
    const std::string rest = value.substr(scheme.size() + 1);
    // With <= an empty last item is still seen: a trailing comma, or nothing after the scheme,
    // gives an item without '=' and is refused.
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find(',', at);
        if (end == std::string::npos) end = rest.size();
        const std::string item = PxTrim(rest.substr(at, end - at));
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        // Each once: a second copy could make two readers differ.
        if (!params.emplace(item.substr(0, eq), item.substr(eq + 1)).second) return false;
        at = end + 1;
    }
    // Five distinct names, and the checks below need five particular ones, so an unknown name is
    // refused too. A missing one reads as empty through operator[] and fails its check.
    if (params.size() != 5) return false;
    PxLinkProof p;
    uint64_t time = 0;
    const std::string &run = params["run"];
    if (!Unhex(params["session"], &p.session) || run.size() != 16 || !IsHex(run) || !Unsigned(params["seq"], &p.seq) ||
        !Unsigned(params["time"], &time) || params["mac"].size() != 64 || !IsHex(params["mac"]))
        return false;
    // Sixteen hex digits fill 64 bits at most, so this cannot overflow.
    p.run = std::stoull(run, nullptr, 16);
    p.time = static_cast<int64_t>(time);
    p.mac = params["mac"];
    *out = p;
    return true;
}

const char *PxAdmitName(int result)
{
    // In the order of PxAdmitResult; a new result needs its name at the same place.
    static const char *const names[PX_ADMIT_RESULTS] = {"admitted", "unsigned", "unknown_session",
                                                        "stale",    "bad_mac",  "replayed"};
    return result >= 0 && result < PX_ADMIT_RESULTS ? names[result] : "?";
}

bool PxParseCredentials(const std::string &text, std::map<std::string, std::string> *sessions, std::string *error)
{
    // Cleared first, then filled line by line: after a false return the map may still hold the
    // earlier lines, so use it only on true.
    sessions->clear();
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        ++lineNo;
        // Lines may end in CR LF (a file written on Windows).
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const std::string trimmed = PxTrim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const size_t blank = trimmed.find_first_of(" \t");
        // Only the first run of blanks divides the line, so a secret may hold blanks itself: "s1
        // one two" gives id "s1" and secret "one two".
        const std::string secret = blank == std::string::npos ? "" : PxTrim(trimmed.substr(blank));
        if (secret.empty()) {
            *error = "line " + std::to_string(lineNo) + " of the file holds no secret after the session id";
            return false;
        }
        if (!sessions->emplace(trimmed.substr(0, blank), secret).second) {
            *error = "line " + std::to_string(lineNo) + " of the file names a session an earlier line names";
            return false;
        }
    }
    if (sessions->empty()) {
        *error = "the file names no session";
        return false;
    }
    return true;
}

bool PxLoadCredentials(const char *path, std::map<std::string, std::string> *sessions, std::string *error)
{
#ifdef _WIN32
    (void)path;
    (void)sessions;
    *error = "this system's build cannot check who may read the file; run a parent on a POSIX system";
    return false;
#else
    // O_NOFOLLOW refuses a path whose last part is a symbolic link; O_CLOEXEC keeps the descriptor
    // out of programs started later.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = std::string("the file cannot be opened: ") + std::strerror(errno);
        return false;
    }
    // Checked on the descriptor that is read, so the file cannot change between.
    struct stat st;
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        *error = std::string("the file cannot be checked: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = "the file is not a regular file";
        ok = false;
    } else if (st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) {
        // Reading by the group is allowed: mode 0640 passes, while 0644 and 0660 end up here.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = std::string("the file may be ") + ((st.st_mode & S_IROTH) ? "read" : "written") +
                 " by other users (mode " + mode + "); it holds secrets: chmod o-rwx,g-w it";
        ok = false;
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = std::string("the file cannot be read: ") + std::strerror(errno);
                // Leaves by the break below, not by a return, so that the descriptor is still
                // closed and the text overwritten.
                ok = false;
            }
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // Parsed only if all went well so far, so an earlier *error is not overwritten.
    ok = ok && PxParseCredentials(text, sessions, error);
    // The text held the secrets: no copy outlives the map.
    std::fill(text.begin(), text.end(), '\0');
    return ok;
#endif
}

int PxAdmit(PxAdmission *a, const std::string &method, const std::string &target, const std::string *proofText,
            int64_t now)
{
    // Every return goes through here, which keeps counts complete. They are atomic because the
    // first refusals happen before the lock is taken.
    auto done = [a](int result) {
        ++a->counts[result];
        return result;
    };
    PxLinkProof proof;
    if (!proofText || !PxParseLinkProof(*proofText, &proof)) return done(PX_ADMIT_UNSIGNED);
    const auto known = a->sessions.find(proof.session);
    // An unknown session costs the same work, so that the time of the
    // answer does not tell which sessions exist.
    const std::string expected =
        PxLinkMac(known == a->sessions.end() ? std::string() : known->second, method, target, proof);
    // Must come before the comparison: the MAC computed for an unknown session rests on no listed
    // secret.
    if (known == a->sessions.end()) return done(PX_ADMIT_UNKNOWN);
    if (!PxSameSecret(expected, proof.mac)) return done(PX_ADMIT_BAD_MAC);
    // Both ends are inclusive: with a window of 120 and now at 1000, times 880 to 1120 pass.
    if (proof.time < now - a->windowSeconds || proof.time > now + a->windowSeconds) return done(PX_ADMIT_STALE);

    // Held to the end, so that looking up a number and marking it seen are one step; otherwise two
    // copies of a request could both pass.
    std::lock_guard<std::mutex> held(a->lock);
    char runText[17];
    std::snprintf(runText, sizeof runText, "%016llx", static_cast<unsigned long long>(proof.run));
    const std::string key = proof.session + "\n" + runText;
    // Zero is reserved: a highest of 0 means that nothing of the run was seen yet.
    if (proof.seq == 0) return done(PX_ADMIT_REPLAYED);
    auto it = a->runs.find(key);
    if (it == a->runs.end()) {
        // A run is forgotten only once every proof it made is stale.
        if (a->runs.size() >= a->maxRuns)
            for (auto r = a->runs.begin(); r != a->runs.end();)
                r = r->second.latest < now - a->windowSeconds ? a->runs.erase(r) : std::next(r);
        // With the table still full, a new run is refused. Dropping a live one would forget its
        // numbers and let its requests pass again.
        if (a->runs.size() >= a->maxRuns) return done(PX_ADMIT_REPLAYED);
        it = a->runs.emplace(key, PxAdmission::Seen()).first;
    }
    PxAdmission::Seen &s = it->second;
    if (proof.seq > s.highest) {
        // With highest 5 and then seq 8 the shift is 3, and 5 becomes bit 2. Shifts of 64 and more
        // are handled apart, as shifting a 64-bit value that far is undefined.
        const uint64_t shift = proof.seq - s.highest;
        // The old highest becomes bit shift-1 of the window below the new one.
        s.below = shift > 64 ? 0 : ((shift == 64 ? 0 : s.below << shift) | (s.highest ? 1ull << (shift - 1) : 0));
        s.highest = proof.seq;
    } else {
        // With highest 10, seq 7 gives back 3 and so bit 2. A repeat of the highest gives 0, and
        // beyond 64 the window cannot tell, so both are refused.
        const uint64_t back = s.highest - proof.seq;  // 1..: below the highest
        if (back == 0 || back > 64 || (s.below >> (back - 1) & 1)) return done(PX_ADMIT_REPLAYED);
        s.below |= 1ull << (back - 1);
    }
    // Kept as a maximum, since a late request may carry an older time and must not make the run
    // look stale early.
    if (proof.time > s.latest) s.latest = proof.time;
    return done(PX_ADMIT_OK);
}
