// The library's "zuvkelda.bin": a 140-byte little-endian record whose last
// 104 bytes are thirteen signed 64-bit counters that this proxy maintains.
// The library owns the file: it creates it, rewrites it when it is not a
// record, and zeroes the counters when it resets them. The proxy only adds
// to the counters of a valid record, under the same exclusive open the
// library takes, and holds the file for no longer than that.
#include "contract/stats_record.h"
#include "platform/platform.h"
#include "stats_file.h"

static_assert(static_cast<int>(PX_STAT_COUNTERS) == static_cast<int>(STATS_COUNTER_COUNT),
              "the proxy keeps every counter of the record");

namespace {

int AddToOpenFile(OsHandle file, const uint64_t increments[PX_STAT_COUNTERS])
{
    uint64_t size = 0;
    if (!OsGetFileSize(file, &size)) return PX_FLUSH_FAILED;
    if (size < STATS_RECORD_BYTES) return PX_FLUSH_INVALID;
    uint8_t bytes[STATS_RECORD_BYTES];
    uint32_t got = 0;
    if (!OsSetFilePointer(file, 0) || !OsReadFile(file, bytes, STATS_RECORD_BYTES, &got)) return PX_FLUSH_FAILED;
    StatsRecord record;
    if (!DecodeStatsRecord(bytes, got, &record)) return PX_FLUSH_INVALID;

    // Counter by counter; the sum wraps as the file's two's complement does
    // rather than overflow a signed value.
    uint8_t counters[8 * PX_STAT_COUNTERS];
    for (int k = 0; k < PX_STAT_COUNTERS; ++k)
        PutLittle(counters + 8 * k, 8, static_cast<uint64_t>(record.counters[k]) + increments[k]);
    // Back in one write at their own offset: no byte outside them is touched.
    uint32_t written = 0;
    if (!OsSetFilePointer(file, STATS_COUNTERS_OFFSET) || !OsWriteFile(file, counters, sizeof counters, &written) ||
        written != sizeof counters)
        return PX_FLUSH_FAILED;
    return PX_FLUSH_WRITTEN;
}

}  // namespace

const char *PxStatsFlushName(int result)
{
    switch (result) {
    case PX_FLUSH_NOTHING: return "nothing";
    case PX_FLUSH_WRITTEN: return "written";
    case PX_FLUSH_BUSY: return "busy";
    case PX_FLUSH_MISSING: return "missing";
    case PX_FLUSH_INVALID: return "invalid";
    default: return "failed";
    }
}

int PxAddToStatsFile(const char *path, const uint64_t increments[PX_STAT_COUNTERS])
{
    // As the library opens it: exclusively, and never through a link.
    OsHandle file = OsCreateFile(path, OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_EXISTING, OS_FILE_FLAG_NO_LINK);
    if (!file) {
        uint32_t error = OsGetLastError();
        if (error == OS_ERROR_SHARING_VIOLATION) return PX_FLUSH_BUSY;
        if (error == OS_ERROR_FILE_NOT_FOUND || error == OS_ERROR_PATH_NOT_FOUND) return PX_FLUSH_MISSING;
        return PX_FLUSH_FAILED;
    }
    int result = AddToOpenFile(file, increments);
    OsCloseHandle(file);
    return result;
}

void PxCount(PxStats *stats, int counter, uint64_t amount)
{
    if (amount == 0) return;
    stats->pending[counter].fetch_add(amount, std::memory_order_relaxed);
    stats->totals[counter].fetch_add(amount, std::memory_order_relaxed);
}

int PxFlushStats(PxStats *stats)
{
    std::lock_guard<std::mutex> held(stats->flushLock);
    // Increments that arrive meanwhile stay pending for the next flush.
    uint64_t taken[PX_STAT_COUNTERS];
    bool any = false;
    for (int k = 0; k < PX_STAT_COUNTERS; ++k) {
        taken[k] = stats->pending[k].load(std::memory_order_relaxed);
        any = any || taken[k] != 0;
    }
    if (!any) return PX_FLUSH_NOTHING;
    int result = PxAddToStatsFile(SETTINGS_FILE_NAME, taken);
    if (result == PX_FLUSH_WRITTEN) {
        for (int k = 0; k < PX_STAT_COUNTERS; ++k) stats->pending[k].fetch_sub(taken[k], std::memory_order_relaxed);
        ++stats->writes;
    }
    stats->lastFlush = result;
    return result;
}
