// The session proof on the link to a parent: a child signs each request
// with the secret its host gave it, a parent started with a credentials
// file admits only requests that carry a fresh, unreplayed signature of a
// session it knows. The secret never crosses the link, only its HMAC.
//
//   Proxy-Authorization: PX-HMAC session=<id, hex>, run=<16 hex>, seq=<n>,
//                        time=<unix seconds>, mac=<64 hex>
//
// mac = HMAC-SHA256(secret, "PX-HMAC1\n" method "\n" target "\n" session
// "\n" run "\n" seq "\n" time). `run` is drawn at each start of the child
// and `seq` counts its requests from 1, so that a parent can tell a replay
// without a child keeping anything across runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

// ---------------------------------------------------------------------------
// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104).

typedef std::array<uint8_t, 32> PxDigest;
PxDigest PxSha256(const std::string &data);
PxDigest PxHmacSha256(const std::string &key, const std::string &data);
std::string PxHex(const uint8_t *bytes, size_t size);
inline std::string PxHex(const PxDigest &d) { return PxHex(d.data(), d.size()); }
// Whether a and b hold the same bytes, in a time that depends on their
// lengths only.
bool PxSameSecret(const std::string &a, const std::string &b);

// ---------------------------------------------------------------------------
// Signing (the child).

const char *const PX_LINK_SCHEME = "PX-HMAC";

struct PxLinkProof {
    std::string session;  // the session id, as the host gave it
    uint64_t run = 0;
    uint64_t seq = 0;
    int64_t time = 0;
    std::string mac;  // 64 lower-case hex digits
};

std::string PxLinkMac(const std::string &secret, const std::string &method, const std::string &target,
                      const PxLinkProof &proof);
// The Proxy-Authorization value of a request signed with secret.
std::string PxSignLinkRequest(const std::string &secret, const std::string &method, const std::string &target,
                              const std::string &session, uint64_t run, uint64_t seq, int64_t time);
// Reads a Proxy-Authorization value of our scheme; false when it is another
// scheme or malformed.
bool PxParseLinkProof(const std::string &value, PxLinkProof *out);

// The child's side: this run's number and the count of its requests.
struct PxLinkSigner {
    uint64_t run = 0;
    std::atomic<uint64_t> seq{0};
};

// ---------------------------------------------------------------------------
// Admission (the parent).

enum PxAdmitResult {
    PX_ADMIT_OK,
    PX_ADMIT_UNSIGNED,  // no proof of our scheme, or a malformed one
    PX_ADMIT_UNKNOWN,   // a session the credentials file does not list
    PX_ADMIT_STALE,     // its time is outside the window
    PX_ADMIT_BAD_MAC,
    PX_ADMIT_REPLAYED,  // its (session, run, seq) was seen, or is too old to tell
    PX_ADMIT_RESULTS,
};
const char *PxAdmitName(int result);

// Reads the credentials file's text: one session a line, its id, blanks,
// then its secret to the end of the line; blank lines and lines starting
// with '#' are skipped. False with *error (a line number, never a secret).
bool PxParseCredentials(const std::string &text, std::map<std::string, std::string> *sessions, std::string *error);
// Reads the file at path, refusing one that other users may read or write
// or that is not a regular file. False with *error saying why.
bool PxLoadCredentials(const char *path, std::map<std::string, std::string> *sessions, std::string *error);

struct PxAdmission {
    std::map<std::string, std::string> sessions;  // id -> secret
    int64_t windowSeconds = 120;                  // how far a proof's time may be from the parent's clock
    size_t maxRuns = 4096;                        // child runs remembered at once

    // The sequence numbers seen per child run: the highest and a window of
    // the 64 below it, as the requests of parallel connections may come in
    // any order.
    struct Seen {
        uint64_t highest = 0;
        uint64_t below = 0;  // bit i: highest - 1 - i was seen
        int64_t latest = 0;  // the latest time of an admitted proof
    };
    std::mutex lock;
    std::unordered_map<std::string, Seen> runs;  // key: session "\n" run
    std::atomic<uint64_t> counts[PX_ADMIT_RESULTS] = {};
};

// Whether the request (its method and target as on its request line) may
// pass; proof is the Proxy-Authorization value, null when it has none. The
// result is counted.
int PxAdmit(PxAdmission *admission, const std::string &method, const std::string &target, const std::string *proof,
            int64_t now);
