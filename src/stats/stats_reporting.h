// Statistics texts for the host: the five statistics computed from the
// settings-and-statistics record, their text form, and the subscribers that
// receive a text at every expiry of the dump timer. The job handlers are
// declared in jobs/handlers.h; everything here runs on the worker thread
// except the pure formatting functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats/settings_file.h"

// A statistic's id is also the flag bit that enables it: 2, 4 and 8 among
// the ratio flags (kind 1), 16 and 32 among the monitor flags (kind 2).
enum : int32_t {
    STAT_RATIO_A = 0x02,
    STAT_RATIO_B = 0x04,
    STAT_RATIO_C = 0x08,
    STAT_RESTARTS = 0x10,
    STAT_HEARTBEAT_FAILURES = 0x20,
};
enum : int32_t { STATS_KIND_RATIO = 1, STATS_KIND_MONITOR = 2 };
enum : int32_t { MAX_STATS_SUBSCRIBERS = 100 };
enum : size_t { STATS_TEXT_SIZE = 1024 };

// Room for the longest number text: a sign, 16 digits and a point, or a
// sign, 16 digits, a point and a four-character exponent.
enum : size_t { STAT_NUMBER_SIZE = 32 };

// The value of one statistic from a record; 0 for an unknown id.
double StatValue(const StatsRecord &record, int32_t id);

// A value as the statistics texts write it: 16 significant digits, fixed
// from 0.1 up to (not including) 10^16 after rounding, exponent form with
// three exponent digits otherwise; trailing zeros after the point removed,
// the point kept. The same text on every build.
void FormatStatNumber(double value, char (&out)[STAT_NUMBER_SIZE]);

// "<id,value>" in a newly allocated STATS_TEXT_SIZE text, or null when the
// memory cannot be had. Released with ReleaseStatText.
char *FormatStatPair(int32_t id, double value);
void ReleaseStatText(char *text);

// The statistics text for the bits set in the two flag words, in the order
// 16, 32, 2, 4, 8, into destination (STATS_TEXT_SIZE), its length into
// *length. Always 0.
int32_t FormatStatsBuffer(const StatsRecord *record, int32_t monitorFlags, int32_t ratioFlags, char *destination,
                          int32_t *length);

// Sends every subscriber its text; nobody when the record cannot be read.
void DispatchPeriodicStats();
// The dump timer's member of the worker's wait set: DispatchPeriodicStats.
extern const WaitSource DUMP_TIMER_WAIT_SOURCE;

// Teardown: forgets every subscriber, whose code the host may unload once
// the library is uninitialised.
void ClearStatsSubscribers();

// Test hook, not used by the product: after `skip` more successful
// allocations of FormatStatPair, the next one fails, once.
void FailStatPairAllocation(uint32_t skip);
