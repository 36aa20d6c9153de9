// The thirteen counters of the library's "zuvkelda.bin" (stats_file.cpp):
// the increments the proxy counts and the flushes that add them to the
// file. The library reads counters 2 and 3 (hit ratio: 1 - c3 / (c2 + c3)),
// 6 and 7 (bytes saved: 1 - c6 / c7) and 4, 5, 10, 11 (compression savings:
// 1 - (c11 + c4) / (c10 + c5)); the others are ours alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

enum : int {
    PX_STAT_CONNECTIONS = 0,       // connections accepted on the control port
    PX_STAT_CONTROL_REQUESTS = 1,  // heartbeat, configure, status and flush requests
    PX_STAT_CACHE_ANSWERS = 2,     // requests answered from cache.db
    PX_STAT_PARENT_FETCHES = 3,    // requests passed on to the parent
    // 4, 5, 10, 11: sizes of the compressed link. A proxy that compresses for a
    // child counts 5 (before) and 4 (after); a proxy that receives
    // compressed answers from its parent counts 11 (as received) and 10
    // (once decompressed).
    PX_STAT_SENT_COMPRESSED = 4,
    PX_STAT_SENT_ORIGINAL = 5,
    PX_STAT_PARENT_BYTES = 6,   // answer bytes received from the parent
    PX_STAT_CLIENT_BYTES = 7,   // answer bytes sent to clients, from the parent or the cache
    PX_STAT_REQUEST_BYTES = 8,  // request bytes sent to the parent
    PX_STAT_OWN_ERRORS = 9,     // requests the proxy refused itself (400, 403, 407, 502, 504, 508)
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
// Counting is lock-free from any thread; flushLock guards the rest.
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
