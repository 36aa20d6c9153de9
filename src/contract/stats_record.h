// The settings-and-statistics record "zuvkelda.bin": 140 bytes, the magic,
// eight signed 32-bit fields and thirteen signed 64-bit counters, all
// little-endian and without gaps. The library owns the record; the proxy
// only adds to its counters. One definition of the layout for both, and for
// the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    STATS_FILE_MAGIC = 0xF10AB10Eu,
    STATS_RECORD_BYTES = 140,
    STATS_COUNTERS_OFFSET = 36,  // counter k at 36 + 8k
};
enum : int { STATS_COUNTER_COUNT = 13 };

inline constexpr char SETTINGS_FILE_NAME[] = "zuvkelda.bin";

// The record after the magic, field for field.
struct StatsRecord {
    int32_t statFlags1;
    int32_t statFlags2;
    int32_t statDumpMinutes;
    int32_t resetFlag;
    int32_t restartCount;
    int32_t heartbeatFailureCount;
    int32_t cacheSizeMB;
    int32_t statCollectionType;
    int64_t counters[STATS_COUNTER_COUNT];
};

// The eight 32-bit fields in file order; R is StatsRecord or its const form.
template <typename R>
auto StatsRecordInt32Fields(R *record)
{
    return std::array{&record->statFlags1,  &record->statFlags2,        &record->statDumpMinutes,
                      &record->resetFlag,   &record->restartCount,      &record->heartbeatFailureCount,
                      &record->cacheSizeMB, &record->statCollectionType};
}

// Little-endian integers of `width` bytes (at most 8).
inline uint64_t GetLittle(const uint8_t *bytes, uint32_t width)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
}

inline void PutLittle(uint8_t *bytes, uint32_t width, uint64_t value)
{
    for (uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The record's 140 bytes, magic first.
void EncodeStatsRecord(const StatsRecord &record, uint8_t out[STATS_RECORD_BYTES]);
// False when `size` is short of a record or the magic is not there.
bool DecodeStatsRecord(const uint8_t *bytes, size_t size, StatsRecord *record);
