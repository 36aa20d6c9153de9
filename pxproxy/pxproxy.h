// pxproxy: the PX proxy executable. The library starts it with switches,
// configures it over its loopback control port, checks it with heartbeats
// and asks it to end through its named exit event. docs/proxy-contract.md
// describes that contract; this header holds the records and operations
// the proxy's files share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_codec.h"
#include "platform/platform.h"

// Exit codes of the process.
enum : int {
    PX_EXIT_OK = 0,        // exit event set, host ended, or host already gone
    PX_EXIT_USAGE = 2,     // a switch is unknown, missing or malformed
    PX_EXIT_LISTEN = 3,    // the control port could not be listened on
    PX_EXIT_EVENT = 4,     // the exit event could not be created
    PX_EXIT_INTERNAL = 5,  // the wait for the exit event failed
    PX_EXIT_TEST_END = 6,  // ended by PXPROXY_EXIT_AFTER_MS
    PX_EXIT_LOG = 7,       // the access log could not be opened
};

// A text setting that may be absent; set-but-empty differs from absent.
struct PxText {
    bool set = false;
    std::string value;
};

// The networks requests may be forwarded to (parsed in web/destinations.cpp).
struct PxNetwork {
    uint32_t address = 0;  // host order
    uint32_t mask = 0;     // host order
};
struct PxDestinationRule {
    bool limited = false;  // false: any destination
    std::vector<PxNetwork> allowed;
};

// ---------------------------------------------------------------------------
// Switches (switches.cpp).

struct PxSwitches {
    uint16_t port = 0;                    // -p, required
    uint32_t cacheSizeMB = 0;             // -S; 0 when not given
    bool clearCache = false;              // -K
    PxText parentIp;                      // -P
    PxText screenName;                    // -u
    int32_t parentCompressedPort = -1;    // -d
    int32_t parentUncompressedPort = -1;  // -D
    int32_t sslPort = -1;                 // -s
    int32_t sslParentPort = -1;           // -l
    PxText extraArgument;                 // -G
    PxText destinations;                  // -N<networks>: where requests may go
    PxText accessLog;                     // -L<file>: the access log; "-" for standard error
    PxText clientIp;                      // -A
    PxText clientCookie;                  // -a
    int32_t ppFlag = 0;                   // -x <n>
    int32_t compression = 0;              // -c
    bool zFlag = false;                   // -Z
    bool hasHost = false;                 // -H
    uint32_t hostPid = 0;
};

// Parses the arguments (without the program name). 0 on success, with any
// value that was tolerated but ignored described in *warnings; otherwise
// PX_EXIT_USAGE and *error says which switch and why.
int PxParseSwitches(const std::vector<std::string> &args, PxSwitches *out, std::vector<std::string> *warnings,
                    std::string *error);
// Usage text for standard error.
const char *PxUsageText();
// "1.2.3"
std::string PxVersionText();

// Strict decimal integer: optional '-', digits only, within int64 range.
bool PxParseInteger(const std::string &text, int64_t *value);

// ---------------------------------------------------------------------------
// Settings the proxy runs with: the switches first, then what configure
// requests replaced (control.cpp).

struct PxSettings {
    PxText screenName;
    PxText clientIp;
    PxText clientCookie;
    PxText parentIp;
    int32_t parentCompressedPort = -1;
    int32_t parentUncompressedPort = -1;
    int32_t sslParentPort = -1;
    int32_t compression = 0;
    // Session values, only from a session configure request. Held in memory
    // only: never written to a file, and /status shows the texts by length.
    bool sessionSet = false;
    int32_t authSequenceNo = 0;
    int32_t authSslParentPort = 0;
    int32_t authSessionIdLen = 0;
    std::string authSessionId;
    int32_t authSecretLen = 0;
    std::string authSecret;
};

void PxSettingsFromSwitches(const PxSwitches &switches, PxSettings *settings);

enum PxRequestKind {
    PX_REQUEST_HEARTBEAT,
    PX_REQUEST_CONFIGURE,
    PX_REQUEST_STATUS,
    PX_REQUEST_FLUSH,    // pxproxy's own: the counters to the file now
    PX_REQUEST_METRICS,  // pxproxy's own: its figures for monitoring tools
    PX_REQUEST_OTHER,    // forwarded through the parent, if any
};
// ownPort: the control port; "http://127.0.0.1:<other port>/status" is a
// local web server's page, not a control request.
PxRequestKind PxClassifyRequest(const PxRequest &request, uint16_t ownPort);
// Whether a control request may be honoured: it comes from a loopback peer
// (address in network byte order) and carries no Host header or one that
// names 127.0.0.1 or localhost. The library sends no Host; a browser always
// sends one, so a page whose name was pointed at 127.0.0.1 is refused.
bool PxControlAllowed(const PxRequest &request, uint32_t peer);

// The X-CONFIGURE values of an answer.
enum : int {
    PX_CONFIGURE_REFUSED = 0,
    PX_CONFIGURE_ACCEPTED = 1,
    PX_CONFIGURE_PARENT_FAILED = 2,
};

// A TCP reachability test of one parent port within timeoutMs.
typedef bool (*PxProbeFn)(uint32_t address, uint16_t port, uint32_t timeoutMs);

// Applies the values of a configure request to *settings, all or none:
// PX_CONFIGURE_REFUSED (settings unchanged) when one is malformed, else
// PX_CONFIGURE_ACCEPTED. *form names the request form ("standard",
// "session", "set-host").
int PxApplyConfigure(const PxRequest &request, PxSettings *settings, const char **form);
// When the request names a parent (PARENTIP with a port), probes each port
// it gives within one time limit: PX_CONFIGURE_PARENT_FAILED when one
// cannot be reached, else PX_CONFIGURE_ACCEPTED.
int PxProbeNamedParent(const PxRequest &request, PxProbeFn probe, uint32_t timeoutMs);
// The parent a configure request names: its address (network order) and
// the distinct ports it gives. False when it names no address.
bool PxNamedParent(const PxRequest &request, uint32_t *address, std::vector<uint16_t> *ports);
// Whether the parent's address or one of its ports differs: only then is
// the parent probed, so that a request that merely repeats it (to change the
// screen name, say) does not fail while the parent is briefly down.
bool PxParentChanged(const PxSettings &before, const PxSettings &after);

// Answers of the control port, each a whole response.
std::string PxHeartbeatAnswer();
std::string PxConfigureAnswer(int value, int32_t ppFlag);
std::string PxPlainAnswer(int status, const char *reason, const std::string &body, const char *type = "text/plain");

// One "key=value" line of the status text, the value escaped so that the
// line stays one line: '\\' -> "\\\\", LF -> "\\n", CR -> "\\r".
void PxStatusLine(std::string *out, const char *key, const std::string &value);
void PxStatusNumber(std::string *out, const char *key, int64_t value);
// Seconds since 1970 (UTC) now.
int64_t PxUnixNow();
// The settings' lines of the status text; the session's secrets are shown
// by their lengths only.
void PxSettingsStatus(const PxSettings &settings, const PxSwitches &switches, std::string *out);

// ---------------------------------------------------------------------------
// The disk cache in "cache.db" (cache.cpp).

const uint64_t PX_MIB = 1048576;
const uint32_t PX_DEFAULT_CACHE_MB = 32;  // when no -S is given
// The sizes the library sets; a -S outside them is taken as the nearer end.
const int64_t PX_MIN_CACHE_MB = 32;
const int64_t PX_MAX_CACHE_MB = 1024;

struct PxCacheSlot {
    uint64_t sequence = 0;  // 0: free
    uint64_t offset = 0;
    uint32_t keyLength = 0;
    uint32_t dataLength = 0;
    uint64_t stored = 0;   // FILETIME
    uint64_t expires = 0;  // FILETIME
    uint64_t keyHash = 0;
};

struct PxCache {
    OsHandle file = nullptr;  // held, shared for reading only, while open
    uint64_t limit = 0;       // the size the file is kept at
    uint64_t fileSize = 0;    // its size now: below limit until grown
    uint64_t writePosition = 0;
    uint64_t nextSequence = 1;
    std::vector<PxCacheSlot> slots;
    std::unordered_multimap<uint64_t, uint32_t> byHash;  // key hash -> slot
    bool resetAtOpen = false;                            // the file was cleared or re-created at open
    std::string resetReason;
};

// Opens (creating when missing) and holds the cache file at path, for a
// size of sizeMB (0: PX_DEFAULT_CACHE_MB); a larger file is emptied and cut.
// clear empties it. A file that cannot be read or whose head is not ours is
// an empty cache. False when the file cannot be opened or written at all;
// the proxy then runs without a cache.
bool PxCacheOpen(PxCache *cache, const char *path, uint32_t sizeMB, bool clear);
// The two pieces of the file's head, decoded from their bytes: the header
// (PX_CACHE_HEADER_BYTES at offset 0) of a file of fileSize bytes, false
// with the reason when it is not an intact header of ours that matches the
// file; and one index slot (PX_CACHE_SLOT_BYTES), free when it is damaged
// or points outside the records.
enum : uint32_t { PX_CACHE_HEADER_BYTES = 56, PX_CACHE_SLOT_BYTES = 64 };
bool PxCacheDecodeHeader(const uint8_t *header, uint64_t fileSize, PxCache *cache, std::string *reason);
PxCacheSlot PxCacheDecodeSlot(const uint8_t *slot, uint64_t fileSize, uint64_t nextSequence);
// Grows the file to its size. False (and the cache closed) when it cannot.
bool PxCacheGrow(PxCache *cache);
void PxCacheClose(PxCache *cache);
bool PxCacheIsOpen(const PxCache &cache);
// Stores data under key until expires (FILETIME); false when it does not
// fit or the file failed (the cache is then closed).
bool PxCacheStore(PxCache *cache, const std::string &key, const std::string &data, uint64_t expires);
// The entry for key, fresh or not (*fresh tells), for revalidation. A hit
// keeps the entry from being the next one the ring overwrites.
bool PxCacheFind(PxCache *cache, const std::string &key, uint64_t now, std::string *data, bool *fresh);
bool PxCacheRemove(PxCache *cache, const std::string &key);
uint32_t PxCacheEntryCount(const PxCache &cache);
uint64_t PxCacheBytesUsed(const PxCache &cache);

// ---------------------------------------------------------------------------
// The thirteen counters of the library's "zuvkelda.bin" (stats_file.cpp).
// The library reads counters 2 and 3 (hit ratio: 1 - c3 / (c2 + c3)),
// 6 and 7 (bytes saved: 1 - c6 / c7) and 4, 5, 10, 11 (compression savings:
// 1 - (c11 + c4) / (c10 + c5)); the others are ours alone.

enum : int {
    PX_STAT_CONNECTIONS = 0,       // connections accepted on the control port
    PX_STAT_CONTROL_REQUESTS = 1,  // heartbeat, configure, status and flush requests
    PX_STAT_CACHE_ANSWERS = 2,     // requests answered from cache.db
    PX_STAT_PARENT_FETCHES = 3,    // requests passed on to the parent
    // 4, 5, 10, 11: sizes of the gzip link. A proxy that compresses for a
    // child counts 5 (before) and 4 (after); a proxy that receives
    // compressed answers from its parent counts 11 (as received) and 10
    // (once decompressed).
    PX_STAT_SENT_COMPRESSED = 4,
    PX_STAT_SENT_ORIGINAL = 5,
    PX_STAT_PARENT_BYTES = 6,   // answer bytes received from the parent
    PX_STAT_CLIENT_BYTES = 7,   // answer bytes sent to clients, from the parent or the cache
    PX_STAT_REQUEST_BYTES = 8,  // request bytes sent to the parent
    PX_STAT_OWN_ERRORS = 9,     // requests the proxy refused itself (400, 403, 502, 504, 508)
    PX_STAT_LINK_ORIGINAL = 10,
    PX_STAT_LINK_COMPRESSED = 11,
    PX_STAT_CACHE_STORES = 12,  // answers stored in cache.db
    PX_STAT_COUNTERS = 13,
};

// What one attempt to add the increments to the file came to.
enum PxStatsFlush {
    PX_FLUSH_NOTHING,  // nothing was pending; the file was not opened
    PX_FLUSH_WRITTEN,  // added and written; the increments are done with
    PX_FLUSH_BUSY,     // another open holds the file (the library, now)
    PX_FLUSH_MISSING,  // no file: the library makes it
    PX_FLUSH_INVALID,  // shorter than a record or not one: the library rewrites it
    PX_FLUSH_FAILED,   // it could not be opened, read or written
};
const char *PxStatsFlushName(int result);

// Opens the record at path exclusively (as the library does, so neither
// ever sees the other's half-written record), adds increments to its
// counters and writes them back, leaving every other byte alone. It never
// creates, repairs or cuts the file. Only PX_FLUSH_WRITTEN applied them.
int PxAddToStatsFile(const char *path, const uint64_t increments[PX_STAT_COUNTERS]);

// Increments not yet in the file, and the flushes that move them there.
struct PxStats {
    std::atomic<uint64_t> pending[PX_STAT_COUNTERS] = {};
    std::atomic<uint64_t> totals[PX_STAT_COUNTERS] = {};  // since the start, for /metrics
    std::mutex flushLock;                                 // one flush at a time, so none is applied twice
    int lastFlush = PX_FLUSH_NOTHING;                     // of the last flush that had something to add
    uint64_t writes = 0;
};

void PxCount(PxStats *stats, int counter, uint64_t amount);
// Adds what is pending to "zuvkelda.bin" in the current directory; what it
// applied is taken off the pending increments, anything else stays for the
// next flush.
int PxFlushStats(PxStats *stats);
