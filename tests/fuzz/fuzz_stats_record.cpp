// The settings-and-statistics record read from arbitrary bytes: accepted
// exactly when it is long enough and starts with the magic, and then it
// encodes back to the same 140 bytes.
#include <cstring>

#include "contract/stats_record.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StatsRecord record;
    std::memset(&record, 0xA5, sizeof record);
    bool ok = DecodeStatsRecord(data, size, &record);
    bool expected = size >= STATS_RECORD_BYTES && GetLittle(data, 4) == STATS_FILE_MAGIC;
    FUZZ_CHECK(ok == expected);
    if (!ok) return 0;
    uint8_t again[STATS_RECORD_BYTES];
    EncodeStatsRecord(record, again);
    FUZZ_CHECK(std::memcmp(again, data, STATS_RECORD_BYTES) == 0);
    return 0;
}
