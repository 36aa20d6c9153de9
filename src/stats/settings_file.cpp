#include "stats/settings_file.h"

#include "cache/cache_policy.h"

std::atomic<int32_t> g_dumpMinuteMs{60000};

namespace {

DumpTimerArming s_lastArming = {0, 0, 0};
OsHandle s_dumpTimer = nullptr;

OsHandle SaveTimer() { return g_state.lifecycle.saveTimer; }

WorkerStep SaveOnTimer()
{
    SaveCountersToFile();
    return WorkerStep::GO_ON;
}

// The settings file path of `directory`. A directory whose path cannot be
// composed whole (empty, or too long for the path buffer) counts as missing:
// a cut path could name some other file.
bool SettingsPathOf(const char *directory, char (&path)[OS_PATH_BUFFER])
{
    return directory && OsJoinPath(directory, SETTINGS_FILE_NAME, path, sizeof path);
}

// Null both for a missing directory and for a file that cannot be opened.
OsHandle OpenSettingsFileIn(const char *directory)
{
    char path[OS_PATH_BUFFER];
    return SettingsPathOf(directory, path) ? OpenSettingsFile(path) : nullptr;
}

// Takes the statistics settings of a loaded record into memory; the minutes
// only while the host has not chosen them itself.
void TakeStatSettings(const StatsRecord &record, int32_t collectionType)
{
    LockedSettings settings;
    settings->statFlags1 = record.statFlags1;
    settings->statFlags2 = record.statFlags2;
    if (Worker().dumpFreqSetByHost == 0) settings->statDumpMinutes = record.statDumpMinutes;
    settings->statCollectionType = collectionType;
}

ResultCode ArmDumpTimer()
{
    if (!s_dumpTimer) return PXR_FAILED;
    int32_t minutes = LockedSettings()->statDumpMinutes;
    if (minutes <= 0) return PXR_OK;  // an earlier arming stays in force
    if (minutes > MAX_DUMP_MINUTES) minutes = MAX_DUMP_MINUTES;
    int32_t minuteMs = g_dumpMinuteMs;
    int64_t dueTime = static_cast<int64_t>(minutes) * minuteMs * -10000;
    int32_t periodMs = minutes * minuteMs;
    s_lastArming = {dueTime, periodMs, s_lastArming.count + 1};
    return OsSetWaitableTimer(s_dumpTimer, dueTime, periodMs) ? PXR_OK : PXR_FAILED;
}

}  // namespace

const WaitSource SAVE_TIMER_WAIT_SOURCE = {SaveTimer, SaveOnTimer};

bool CreateDumpTimer()
{
    CloseDumpTimer();
    s_dumpTimer = OsCreateWaitableTimer();
    return s_dumpTimer != nullptr;
}

void CancelDumpTimer()
{
    if (s_dumpTimer) OsCancelWaitableTimer(s_dumpTimer);
}

void CloseDumpTimer()
{
    if (!s_dumpTimer) return;
    OsCancelWaitableTimer(s_dumpTimer);
    OsCloseHandle(s_dumpTimer);
    s_dumpTimer = nullptr;
}

OsHandle DumpTimer() { return s_dumpTimer; }

OsHandle &DumpTimerSlot() { return s_dumpTimer; }

OsHandle OpenSettingsFile(const char *path)
{
    if (!path) return nullptr;
    // A link would have us read and overwrite whatever it points at: the
    // proxy directory may be shared.
    return OsCreateFile(path, OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_ALWAYS, OS_FILE_FLAG_NO_LINK);
}

RecordResult ReadStatsRecord(OsHandle file, StatsRecord *record)
{
    if (!file || !record) return RECORD_FAILED;
    // One read of the whole record: a file shorter than that ends it early.
    uint8_t bytes[STATS_RECORD_BYTES];
    uint32_t got = 0;
    if (!OsReadFile(file, bytes, sizeof bytes, &got)) return RECORD_FAILED;
    return DecodeStatsRecord(bytes, got, record) ? RECORD_OK : RECORD_NONE;
}

bool WriteStatsRecord(OsHandle file, const StatsRecord *record)
{
    if (!file || !record || !OsSetFilePointer(file, 0)) return false;
    // One write of all 140 bytes, so that a failure cannot leave some fields
    // new and the others old.
    uint8_t bytes[STATS_RECORD_BYTES];
    EncodeStatsRecord(*record, bytes);
    uint32_t written = 0;
    return OsWriteFile(file, bytes, sizeof bytes, &written) && written == sizeof bytes;
}

void ZeroCounters(StatsRecord *record)
{
    for (int64_t &counter : record->counters) counter = 0;
}

void FillDefaultRecord(StatsRecord *record)
{
    {
        LockedSettings settings;
        record->statFlags1 = settings->statFlags1;
        record->statFlags2 = settings->statFlags2;
        record->statDumpMinutes = settings->statDumpMinutes;
        record->cacheSizeMB = settings->cacheSizeMB;
        record->statCollectionType = settings->statCollectionType;
    }
    record->resetFlag = 1;
    record->restartCount = 0;
    record->heartbeatFailureCount = 0;
    ZeroCounters(record);
}

ResultCode UpdateSettingInFile(int32_t kind, int32_t value)
{
    OsHandle file = OpenSettingsFileIn(Worker().proxyDirectory);
    if (!file) return PXR_FAILED;
    StatsRecord record{};
    RecordResult read = ReadStatsRecord(file, &record);
    if (read == RECORD_NONE) FillDefaultRecord(&record);
    switch (kind) {
    case SETTING_STAT_FLAGS1: record.statFlags1 = value; break;
    case SETTING_STAT_FLAGS2: record.statFlags2 = value; break;
    case SETTING_STAT_DUMP_MINUTES: record.statDumpMinutes = value; break;
    case SETTING_STAT_COLLECTION_TYPE: record.statCollectionType = value; break;
    case SETTING_CACHE_SIZE: record.cacheSizeMB = value; break;
    default: break;  // written back unchanged
    }
    bool written = read != RECORD_FAILED && WriteStatsRecord(file, &record);
    OsCloseHandle(file);
    return written ? PXR_OK : PXR_FAILED;
}

bool ReadStatsFromFile(StatsRecord *record)
{
    OsHandle file = OpenSettingsFileIn(Worker().proxyDirectory);
    if (!file) return false;
    bool ok = ReadStatsRecord(file, record) == RECORD_OK;
    OsCloseHandle(file);
    return ok;
}

ResultCode ReadCacheSizeFromFile(const char *directory, int32_t *sizeMB)
{
    if (!sizeMB) return PXR_FAILED;
    OsHandle file = OpenSettingsFileIn(directory);
    if (!file) return PXR_FAILED;
    StatsRecord record{};
    bool ok = ReadStatsRecord(file, &record) == RECORD_OK;
    OsCloseHandle(file);
    if (!ok) return PXR_FAILED;
    // A size already known in memory is never replaced by the stored one. A
    // stored size the host could not have set counts as none: the proxy
    // would make its cache file that large, and a wipe would fill it.
    bool usable = record.cacheSizeMB >= MIN_MAX_CACHE_MB && record.cacheSizeMB <= MAX_CACHE_MB;
    if (LockedSettings()->cacheSizeMB == 0 && usable) *sizeMB = record.cacheSizeMB;
    return PXR_OK;
}

namespace {

// Writes the in-memory counts into the record of an open file; *record then
// holds what the file holds.
RecordResult SaveCountersInto(OsHandle file, StatsRecord *record)
{
    // Never creates a record: only the loads decide that a file is unusable.
    RecordResult result = ReadStatsRecord(file, record);
    if (result != RECORD_OK) return result;
    const StatsRecord stored = *record;
    record->restartCount = Worker().restartCount;
    record->heartbeatFailureCount = Worker().heartbeatFailureCount;
    {
        LockedSettings settings;
        record->cacheSizeMB = settings->cacheSizeMB;
        record->statCollectionType = settings->statCollectionType;
    }
    // A record that already holds these values is left as it is: the same
    // bytes again would only cost the worker a write on every save.
    if (record->restartCount == stored.restartCount && record->heartbeatFailureCount == stored.heartbeatFailureCount &&
        record->cacheSizeMB == stored.cacheSizeMB && record->statCollectionType == stored.statCollectionType)
        return RECORD_OK;
    return WriteStatsRecord(file, record) ? RECORD_OK : RECORD_FAILED;
}

// Takes a record just read from an open file into the library state, or
// writes a fresh one when there was none; false when a write failed.
bool TakeRecord(OsHandle file, RecordResult read, StatsRecord *record)
{
    bool written = true;
    if (read == RECORD_NONE) {
        FillDefaultRecord(record);
        written = WriteStatsRecord(file, record);
        if (written) {
            Worker().restartCount = 0;
            Worker().heartbeatFailureCount = 0;
        }
    } else if (read == RECORD_OK && record->statCollectionType == 0) {
        Worker().restartCount = record->restartCount;
        Worker().heartbeatFailureCount = record->heartbeatFailureCount;
        TakeStatSettings(*record, 0);
    } else if (read == RECORD_OK && record->statCollectionType == 1) {
        // Taken in even when the reset cannot be written: this type zeroes
        // the counts at every load.
        TakeStatSettings(*record, 1);
        Worker().restartCount = 0;
        Worker().heartbeatFailureCount = 0;
        record->resetFlag = 1;
        record->restartCount = 0;
        record->heartbeatFailureCount = 0;
        ZeroCounters(record);
        written = WriteStatsRecord(file, record);
    }
    // Any other collection type is one this library does not know: it is
    // all left alone.
    return written;
}

}  // namespace

RecordResult SaveCountersToFile()
{
    OsHandle file = OpenSettingsFileIn(Worker().proxyDirectory);
    if (!file) return RECORD_FAILED;
    StatsRecord record{};
    RecordResult result = SaveCountersInto(file, &record);
    OsCloseHandle(file);
    return result;
}

ResultCode LoadSettingsFromFile()
{
    // A record that cannot be opened or read is still there: nothing is
    // taken from it or written over it, and the counts in memory stay.
    OsHandle file = OpenSettingsFileIn(Worker().proxyDirectory);
    if (!file) return PXR_FAILED;
    StatsRecord record{};
    RecordResult read = ReadStatsRecord(file, &record);
    bool written = TakeRecord(file, read, &record);
    OsCloseHandle(file);
    if (read == RECORD_FAILED || !written) return PXR_FAILED;
    return ArmDumpTimer();
}

ResultCode SaveCountersAndLoadSettings()
{
    // One open of the file for both: the record the save leaves is the one
    // the load would read back.
    OsHandle file = OpenSettingsFileIn(Worker().proxyDirectory);
    if (!file) return PXR_FAILED;
    StatsRecord record{};
    RecordResult read = SaveCountersInto(file, &record);
    bool written = read != RECORD_FAILED && TakeRecord(file, read, &record);
    OsCloseHandle(file);
    if (!written) return PXR_FAILED;
    return ArmDumpTimer();
}

DumpTimerArming LastDumpTimerArming() { return s_lastArming; }
