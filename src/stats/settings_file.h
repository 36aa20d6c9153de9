// The settings-and-statistics file "zuvkelda.bin" in the proxy's directory:
// one 140-byte little-endian record holding the statistics settings, the
// last cache size, the health monitor's two counts and thirteen counters the
// proxy maintains. The file is opened without sharing for one operation at a
// time, so the library and the proxy never see each other's half-written
// record.
#pragma once

#include <atomic>
#include <cstdint>

#include "contract/stats_record.h"
#include "core/state.h"
#include "jobs/worker.h"

// The field UpdateSettingInFile replaces; any other kind rewrites the record
// unchanged.
enum : int32_t {
    SETTING_STAT_FLAGS1 = 1,
    SETTING_STAT_FLAGS2 = 2,
    SETTING_STAT_DUMP_MINUTES = 3,
    SETTING_STAT_COLLECTION_TYPE = 4,
    SETTING_CACHE_SIZE = 5,
};

// The largest dump period the host may set; a larger stored value is armed
// as this so that the period in milliseconds fits in 32 bits.
enum : int32_t { MAX_DUMP_MINUTES = 1440 };

// How an operation on the record came out: the record was read (or written)
// whole; the file holds none, being shorter than a record or without the
// magic; or the file could not be opened, read or written, or no directory
// is known. Only RECORD_NONE lets a load or an update write a fresh record:
// a record that merely failed to come in is still there.
enum RecordResult : int32_t { RECORD_OK, RECORD_NONE, RECORD_FAILED };

// Opens the file for reading and writing with no sharing, creating it empty
// when missing. Null when it can neither be opened nor created.
OsHandle OpenSettingsFile(const char *path);
// Reads a whole record from the file's current position. The record is left
// as it was unless the answer is RECORD_OK.
RecordResult ReadStatsRecord(OsHandle file, StatsRecord *record);
// Writes the record from offset 0 in one write, leaving any bytes beyond
// 140; true when all of it was written. The caller closes the file.
bool WriteStatsRecord(OsHandle file, const StatsRecord *record);
void ZeroCounters(StatsRecord *record);
// A fresh record from the in-memory settings: resetFlag 1, both monitor
// counts 0, all counters 0.
void FillDefaultRecord(StatsRecord *record);

// Replaces one setting in the file (creating a fresh record when the file
// holds none); PXR_OK when the file now holds the value.
ResultCode UpdateSettingInFile(int32_t kind, int32_t value);
// Reads the whole record; false leaves the record as it was (or partly read).
bool ReadStatsFromFile(StatsRecord *record);
// Reads the stored cache size from the file in `directory` into *sizeMB,
// but only while no cache size is known in memory; a stored size outside 32
// to 1024 MB counts as none and leaves *sizeMB as it was.
ResultCode ReadCacheSizeFromFile(const char *directory, int32_t *sizeMB);
// Writes the in-memory monitor counts, cache size and collection type into
// an existing valid record; RECORD_NONE when there is none to write into.
// The in-memory values stay whatever the answer.
RecordResult SaveCountersToFile();
// The save timer's member of the worker's wait set: SaveCountersToFile.
extern const WaitSource SAVE_TIMER_WAIT_SOURCE;

// The statistics dump timer belongs to the statistics alone: made at
// initialisation (a held one is cancelled and closed first), armed by
// LoadSettingsFromFile, cancelled by the shutdown job, the teardown and a
// dump period of 0, closed at teardown.
bool CreateDumpTimer();
void CancelDumpTimer();
void CloseDumpTimer();
// The timer, null while none is held.
OsHandle DumpTimer();
// Test hook, not used by the product: the timer's slot itself, so that a
// test can hand the jobs a timer of its own.
OsHandle &DumpTimerSlot();

// Loads the settings into the library state (or writes a fresh record) and
// arms the statistics dump timer. PXR_FAILED when the file cannot be opened,
// read or written; the library state is then left as it was, but for a
// collection type 1 record whose reset could not be written.
ResultCode LoadSettingsFromFile();
// SaveCountersToFile, then LoadSettingsFromFile when the save did not fail,
// with one open and one read of the file; PXR_FAILED when either failed.
ResultCode SaveCountersAndLoadSettings();

// Test hook, not used by the product: what LoadSettingsFromFile last handed
// to the dump timer, and how often it armed it in this process.
struct DumpTimerArming {
    int64_t dueTime;
    int32_t periodMs;
    uint32_t count;
};
DumpTimerArming LastDumpTimerArming();
// How long one minute of the dump period lasts when the timer is armed:
// 60000 ms; tests shorten it to see dumps through the real timer.
extern std::atomic<int32_t> g_dumpMinuteMs;
