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

// One little-endian integer of `width` bytes, read or written with a call of
// its own, as the record's format is defined field by field.
bool ReadLittle(OsHandle file, uint32_t width, uint64_t *value)
{
    uint8_t bytes[8];
    uint32_t got = 0;
    if (!OsReadFile(file, bytes, width, &got) || got != width) return false;
    *value = GetLittle(bytes, width);
    return true;
}

bool WriteLittle(OsHandle file, uint32_t width, uint64_t value)
{
    uint8_t bytes[8];
    PutLittle(bytes, width, value);
    uint32_t written = 0;
    return OsWriteFile(file, bytes, width, &written) && written == width;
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

bool ReadStatsRecord(OsHandle file, StatsRecord *record)
{
    if (!file || !record) return false;
    uint64_t size = 0;
    if (!OsGetFileSize(file, &size) || size < STATS_RECORD_BYTES) return false;
    uint64_t value = 0;
    if (!ReadLittle(file, 4, &value) || value != STATS_FILE_MAGIC) return false;
    for (int32_t *field : StatsRecordInt32Fields(record)) {
        if (!ReadLittle(file, 4, &value)) return false;
        *field = static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    for (int64_t &counter : record->counters) {
        if (!ReadLittle(file, 8, &value)) return false;
        counter = static_cast<int64_t>(value);
    }
    return true;
}

bool WriteStatsRecord(OsHandle file, const StatsRecord *record)
{
    if (!file || !record || !OsSetFilePointer(file, 0)) return false;
    if (!WriteLittle(file, 4, STATS_FILE_MAGIC)) return false;
    for (const int32_t *field : StatsRecordInt32Fields(record))
        if (!WriteLittle(file, 4, static_cast<uint32_t>(*field))) return false;
    for (int64_t counter : record->counters)
        if (!WriteLittle(file, 8, static_cast<uint64_t>(counter))) return false;
    OsCloseHandle(file);
    return true;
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
    if (!ReadStatsRecord(file, &record)) FillDefaultRecord(&record);
    switch (kind) {
    case SETTING_STAT_FLAGS1: record.statFlags1 = value; break;
    case SETTING_STAT_FLAGS2: record.statFlags2 = value; break;
    case SETTING_STAT_DUMP_MINUTES: record.statDumpMinutes = value; break;
    case SETTING_STAT_COLLECTION_TYPE: record.statCollectionType = value; break;
    case SETTING_CACHE_SIZE: record.cacheSizeMB = value; break;
    default: break;  // written back unchanged
    }
    if (WriteStatsRecord(file, &record)) return PXR_OK;
    OsCloseHandle(file);
    return PXR_FAILED;
}

bool ReadStatsFromFile(StatsRecord *record)
{
    OsHandle file = OpenSettingsFileIn(Worker().proxyDirectory);
    if (!file) return false;
    bool ok = ReadStatsRecord(file, record);
    OsCloseHandle(file);
    return ok;
}

ResultCode ReadCacheSizeFromFile(const char *directory, int32_t *sizeMB)
{
    if (!sizeMB) return PXR_FAILED;
    OsHandle file = OpenSettingsFileIn(directory);
    if (!file) return PXR_FAILED;
    StatsRecord record{};
    bool ok = ReadStatsRecord(file, &record);
    OsCloseHandle(file);
    if (!ok) return PXR_FAILED;
    // A size already known in memory is never replaced by the stored one. A
    // stored size the host could not have set counts as none: the proxy
    // would make its cache file that large, and a wipe would fill it.
    bool usable = record.cacheSizeMB >= MIN_MAX_CACHE_MB && record.cacheSizeMB <= MAX_CACHE_MB;
    if (LockedSettings()->cacheSizeMB == 0 && usable) *sizeMB = record.cacheSizeMB;
    return PXR_OK;
}

bool SaveCountersToFile()
{
    OsHandle file = OpenSettingsFileIn(Worker().proxyDirectory);
    if (!file) return false;
    StatsRecord record{};
    // Never creates a record: only the loads decide that a file is unusable.
    if (!ReadStatsRecord(file, &record)) {
        OsCloseHandle(file);
        return false;
    }
    record.restartCount = Worker().restartCount;
    record.heartbeatFailureCount = Worker().heartbeatFailureCount;
    {
        LockedSettings settings;
        record.cacheSizeMB = settings->cacheSizeMB;
        record.statCollectionType = settings->statCollectionType;
    }
    if (WriteStatsRecord(file, &record)) return true;
    OsCloseHandle(file);
    return false;
}

ResultCode LoadSettingsFromFile()
{
    char path[OS_PATH_BUFFER];
    if (!SettingsPathOf(Worker().proxyDirectory, path)) return PXR_FAILED;
    OsHandle file = OpenSettingsFile(path);
    if (!file) {
        Worker().restartCount = 0;
        Worker().heartbeatFailureCount = 0;
        return PXR_FAILED;
    }
    StatsRecord record{};
    if (!ReadStatsRecord(file, &record)) {
        FillDefaultRecord(&record);
        if (!WriteStatsRecord(file, &record)) {
            OsCloseHandle(file);
            return PXR_FAILED;
        }
        Worker().restartCount = 0;
        Worker().heartbeatFailureCount = 0;
    } else if (record.statCollectionType == 0) {
        OsCloseHandle(file);
        Worker().restartCount = record.restartCount;
        Worker().heartbeatFailureCount = record.heartbeatFailureCount;
        TakeStatSettings(record, 0);
    } else if (record.statCollectionType == 1) {
        TakeStatSettings(record, 1);
        Worker().restartCount = 0;
        Worker().heartbeatFailureCount = 0;
        record.resetFlag = 1;
        record.restartCount = 0;
        record.heartbeatFailureCount = 0;
        ZeroCounters(&record);
        if (!WriteStatsRecord(file, &record)) {
            OsCloseHandle(file);
            return PXR_FAILED;
        }
    } else {
        // A collection type this library does not know: leave it all alone.
        OsCloseHandle(file);
    }
    return ArmDumpTimer();
}

DumpTimerArming LastDumpTimerArming() { return s_lastArming; }
