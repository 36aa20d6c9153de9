/*
 * Converts a StatsRecord to its file form and back, integer by integer through the shared
 * little-endian helpers and one common field list, so neither struct padding nor the machine's
 * byte order reaches the file.
 */
#include "contract/stats_record.h"

void EncodeStatsRecord(const StatsRecord &record, uint8_t out[STATS_RECORD_BYTES])
{
    PutLittle(out, 4, STATS_FILE_MAGIC);
    uint8_t *at = out + 4;
    for (const int32_t *field : StatsRecordInt32Fields(&record)) {
        PutLittle(at, 4, static_cast<uint32_t>(*field));
        at += 4;
    }
    for (int64_t counter : record.counters) {
        PutLittle(at, 8, static_cast<uint64_t>(counter));
        at += 8;
    }
}

bool DecodeStatsRecord(const uint8_t *bytes, size_t size, StatsRecord *record)
{
    // The size is tested first, as reading the magic already needs four bytes. A refused record
    // leaves *record untouched.
    if (size < STATS_RECORD_BYTES || GetLittle(bytes, 4) != STATS_FILE_MAGIC) return false;
    const uint8_t *at = bytes + 4;
    for (int32_t *field : StatsRecordInt32Fields(record)) {
        *field = static_cast<int32_t>(static_cast<uint32_t>(GetLittle(at, 4)));
        at += 4;
    }
    for (int64_t &counter : record->counters) {
        counter = static_cast<int64_t>(GetLittle(at, 8));
        at += 8;
    }
    return true;
}
