#include "stats/stats_reporting.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "jobs/handlers.h"
#include "jobs/job.h"

static_assert(static_cast<size_t>(JOB_TEXT_SIZE) == static_cast<size_t>(STATS_TEXT_SIZE),
              "the statistics text travels in a job's text field");
static_assert(sizeof(WorkerState::subscribers) / sizeof(SubscriberSlot) == MAX_STATS_SUBSCRIBERS,
              "the subscriber table has one slot per allowed subscriber");

namespace {

const char SENDING_PREFIX[] = "Sending phonehome stats : ";

// Allocations of FormatStatPair left before the one that fails; -1: none fails.
std::atomic<int64_t> s_pairFaultAfter{-1};

// The statistics in text order, each with the flag word that enables it.
struct OrderedStat {
    int32_t id;
    bool monitor;
};
const OrderedStat TEXT_ORDER[] = {
    {STAT_RESTARTS, true}, {STAT_HEARTBEAT_FAILURES, true}, {STAT_RATIO_A, false},
    {STAT_RATIO_B, false}, {STAT_RATIO_C, false},
};

// Drops the zeros that end the digits after a point; the point stays.
char *TrimFractionZeros(char *begin, char *end)
{
    if (!std::memchr(begin, '.', static_cast<size_t>(end - begin))) return end;
    while (end[-1] == '0') --end;
    return end;
}

int32_t &FlagsOfKind(ComparedSettings &settings, int32_t kind)
{
    return kind == STATS_KIND_RATIO ? settings.statFlags1 : settings.statFlags2;
}

// Writes a statistics setting to the file and answers whether memory takes
// it now too: always, unless a proxy runs and the file took it, in which
// case the next load brings it in.
bool TakeIntoMemoryNow(int32_t settingKind, int32_t value)
{
    return UpdateSettingInFile(settingKind, value) != PXR_OK || !Worker().proxyProcess;
}

}  // namespace

double StatValue(const StatsRecord &record, int32_t id)
{
    // Every counter becomes a double before it is added: the sums of a
    // damaged file's counters cannot overflow.
    auto c = [&record](int k) { return static_cast<double>(record.counters[k]); };
    double numerator = 0, denominator = 0;
    switch (id) {
    case STAT_RESTARTS: return record.restartCount;
    case STAT_HEARTBEAT_FAILURES: return record.heartbeatFailureCount;
    case STAT_RATIO_A:
        numerator = c(11) + c(4);
        denominator = c(10) + c(5);
        break;
    case STAT_RATIO_B:
        numerator = c(6);
        denominator = c(7);
        break;
    case STAT_RATIO_C:
        numerator = c(3);
        denominator = c(2) + c(3);
        break;
    default: return 0;
    }
    if (denominator == 0) return 0;
    double r = numerator / denominator;
    return r > 0 && r < 1 ? 1 - r : 0;
}

void FormatStatNumber(double value, char (&out)[STAT_NUMBER_SIZE])
{
    char *const limit = out + STAT_NUMBER_SIZE - 1;
    if (!std::isfinite(value)) {  // no statistic gives one; written readably all the same
        *std::to_chars(out, limit, value).ptr = '\0';
        return;
    }
    if (value == 0) {
        std::strcpy(out, "0.");
        return;
    }
    // The thresholds apply to the magnitude; a sign just goes in front.
    char *p = out;
    if (value < 0) {
        *p++ = '-';
        value = -value;
    }
    // The value rounded to 16 significant digits, "d.ddddddddddddddde±XX".
    // std::to_chars rounds exactly and is the same code on every build,
    // unlike the C run-times' formatting. The form is chosen from the
    // exponent after rounding, so 0.09999999999999999 counts as 0.1.
    char digits[STAT_NUMBER_SIZE];
    char *digitsEnd = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific, 15).ptr;
    char *e = static_cast<char *>(std::memchr(digits, 'e', static_cast<size_t>(digitsEnd - digits)));
    int exponent = 0;
    std::from_chars(e + 2, digitsEnd, exponent);
    if (e[1] == '-') exponent = -exponent;

    char *end;
    if (exponent >= -1 && exponent <= 15) {
        // Sixteen digits in all; the 0 before the point of a value below 1
        // is one of them. From 10^15 on no digit follows and no point is
        // written.
        int before = exponent < 0 ? 1 : exponent + 1;
        end = std::to_chars(p, limit, value, std::chars_format::fixed, 16 - before).ptr;
        end = TrimFractionZeros(p, end);
    } else {
        size_t mantissa = static_cast<size_t>(TrimFractionZeros(digits, e) - digits);
        std::memcpy(p, digits, mantissa);
        end = p + mantissa;
        end += std::snprintf(end, static_cast<size_t>(limit + 1 - end), "e%c%03d", exponent < 0 ? '-' : '+',
                             std::abs(exponent));
    }
    *end = '\0';
}

char *FormatStatPair(int32_t id, double value)
{
    int64_t left = s_pairFaultAfter;
    if (left >= 0) {
        s_pairFaultAfter = left - 1;
        if (left == 0) return nullptr;
    }
    char *text = new (std::nothrow) char[STATS_TEXT_SIZE];
    if (!text) return nullptr;
    char number[STAT_NUMBER_SIZE];
    FormatStatNumber(value, number);
    std::snprintf(text, STATS_TEXT_SIZE, "<%d,%s>", static_cast<int>(id), number);
    return text;
}

void ReleaseStatText(char *text) { delete[] text; }

int32_t FormatStatsBuffer(const StatsRecord *record, int32_t monitorFlags, int32_t ratioFlags, char *destination,
                          int32_t *length)
{
    size_t used = 0;
    destination[0] = '\0';
    for (const OrderedStat &stat : TEXT_ORDER) {
        if (((stat.monitor ? monitorFlags : ratioFlags) & stat.id) == 0) continue;
        char *pair = FormatStatPair(stat.id, StatValue(*record, stat.id));
        if (!pair) continue;  // left out; the others still follow
        size_t n = std::strlen(pair);
        if (used + n < STATS_TEXT_SIZE) {
            std::memcpy(destination + used, pair, n + 1);
            used += n;
        }
        ReleaseStatText(pair);
    }
    *length = static_cast<int32_t>(used);
    return 0;
}

void FailStatPairAllocation(uint32_t skip) { s_pairFaultAfter = skip; }

void ProcessPXConfigureStatCollectionType(Job *job)
{
    int32_t type = job->payload.value.value;
    UpdateSettingInFile(SETTING_STAT_COLLECTION_TYPE, type);
    // In memory whatever the file did, a proxy running or not: every save
    // writes the in-memory type into the file, and would undo the change
    // before the next load could take it in.
    LockedSettings()->statCollectionType = type;
    FinishAsyncJob(job, PXR_OK, 0);
}

void ProcessPXConfigureStats(Job *job)
{
    const StatsConfigPayload &p = job->payload.statsConfig;
    if (p.kind == STATS_KIND_RATIO || p.kind == STATS_KIND_MONITOR) {
        int32_t settingKind = p.kind == STATS_KIND_RATIO ? SETTING_STAT_FLAGS1 : SETTING_STAT_FLAGS2;
        bool changed = FlagsOfKind(*LockedSettings(), p.kind) != p.flags;
        if (changed && TakeIntoMemoryNow(settingKind, p.flags)) FlagsOfKind(*LockedSettings(), p.kind) = p.flags;
    }
    FinishAsyncJob(job, PXR_OK, 0);
}

void ProcessPXSetStatDumpFreq(Job *job)
{
    int32_t minutes = job->payload.value.value;
    if (LockedSettings()->statDumpMinutes != minutes) {
        if (TakeIntoMemoryNow(SETTING_STAT_DUMP_MINUTES, minutes)) {
            LockedSettings()->statDumpMinutes = minutes;
            Worker().dumpFreqSetByHost = 1;
        }
        // Not re-armed here: a new period takes effect at the next load.
        if (LockedSettings()->statDumpMinutes <= 0) CancelDumpTimer();
    }
    FinishAsyncJob(job, PXR_OK, 0);
}

void ProcessPXGetStatDumpFreq(Job *job)
{
    job->payload.value.value = LockedSettings()->statDumpMinutes;
    CompleteSyncJob(job, PXR_OK);
}

void ProcessPXGetStatsBuffer(Job *job)
{
    StatsRecord record{};
    if (!ReadStatsFromFile(&record)) {
        CompleteSyncJob(job, PXR_STATS_OFF);
        return;
    }
    int32_t monitorFlags, ratioFlags;
    {
        LockedSettings settings;
        monitorFlags = settings->statFlags2;
        ratioFlags = settings->statFlags1;
    }
    StatsBufferPayload &p = job->payload.statsBuffer;
    FormatStatsBuffer(&record, monitorFlags, ratioFlags, p.text, &p.length);
    CompleteSyncJob(job, PXR_OK);
}

void ProcessPXGetPeriodicStatsUpdate(Job *job)
{
    const PeriodicStatsPayload &p = job->payload.periodicStats;
    ResultCode result = PXR_FAILED;
    if (p.kind == STATS_KIND_RATIO || p.kind == STATS_KIND_MONITOR) {
        int32_t enabled = FlagsOfKind(*LockedSettings(), p.kind);
        WorkerState &worker = Worker();
        // A full table refuses too: a subscriber without a slot would
        // never be called.
        if ((p.flags & enabled) != 0 && worker.subscriberCount < MAX_STATS_SUBSCRIBERS) {
            SubscriberSlot &slot = worker.subscribers[worker.subscriberCount++];
            slot.callback = p.statsCallback;
            // The flags as asked for, kept whatever the enabled ones become.
            slot.type1Flags = p.kind == STATS_KIND_RATIO ? p.flags : 0;
            slot.type2Flags = p.kind == STATS_KIND_MONITOR ? p.flags : 0;
            slot.text[0] = '\0';
            result = PXR_OK;
        }
    }
    FinishAsyncJob(job, result, 0);
}

void DispatchPeriodicStats()
{
    StatsRecord record{};
    // Nobody hears of a record that could not be read; the timer is
    // periodic, so the next expiry tries again.
    if (!ReadStatsFromFile(&record)) return;
    WorkerState &worker = Worker();
    for (int32_t i = 0; i < worker.subscriberCount; ++i) {
        SubscriberSlot &slot = worker.subscribers[i];
        if (!slot.callback) continue;
        int32_t length = 0;
        FormatStatsBuffer(&record, slot.type2Flags, slot.type1Flags, slot.text, &length);
        char line[sizeof SENDING_PREFIX + STATS_TEXT_SIZE];
        std::snprintf(line, sizeof line, "%s%s", SENDING_PREFIX, slot.text);
        DebugLog(line);
        slot.callback(0, slot.text, length);
    }
}

void ClearStatsSubscribers()
{
    WorkerState &worker = Worker();
    for (SubscriberSlot &slot : worker.subscribers) slot = SubscriberSlot{};
    worker.subscriberCount = 0;
}

namespace {

WorkerStep DispatchOnTimer()
{
    DispatchPeriodicStats();
    return WorkerStep::GO_ON;
}

}  // namespace

const WaitSource DUMP_TIMER_WAIT_SOURCE = {DumpTimer, DispatchOnTimer};
