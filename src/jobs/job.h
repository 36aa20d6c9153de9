// The job record, the queue that carries jobs from the exports to the
// worker, and the rules for ending a job.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/state.h"

enum class JobType : int32_t {
    PXSTARTUP = 0,
    PXSTARTUPSYNC = 1,
    PXINITSYNC = 2,
    PXSETSCREENNAME = 3,
    PXSETHOST = 4,
    PXSETHOSTNOFIREWALL = 5,
    PXSETCOMPRESSION = 6,
    PXSETCLIENTIP = 7,
    PXSHUTDOWN = 8,
    PXCLEARCACHE = 9,
    PXGETMAXCACHESIZESYNC = 10,
    PXGETCACHESIZESYNC = 11,
    PXGETDEFAULTCACHESIZESYNC = 12,
    PXSETCACHESIZE = 13,
    PXCONFIGURESTATCOLLECTIONTYPE = 14,
    PXCONFIGURESTATS = 15,
    PXSETSTATDUMPFREQ = 16,
    PXGETSTATDUMPFREQSYNC = 17,
    PXGETSTATSBUFFERSYNC = 18,
    PXGETPERIODICSTATSUPDATE = 19,
    PXMONITORCONFIG = 20,
    PXMONITORSTART = 21,
    PXMONITORSHUTDOWN = 22,
    PXSetSessionProxyInfo = 24,
    PXProcessAtom = 25,
};

enum : size_t { JOB_TEXT_SIZE = 1024 };

// Payloads, laid out from the start of the payload area in argument order.
// Synchronous jobs keep their answers here too: the worker never writes into
// the caller's own variables; the export copies the answers out after a
// completed wait.
struct StartupPayload {  // PXSTARTUP, PXSTARTUPSYNC, PXINITSYNC
    char extraArgument[JOB_TEXT_SIZE];
    char proxyExePath[JOB_TEXT_SIZE];
    char proxyDirectory[JOB_TEXT_SIZE];
    uint16_t port;  // first port; PXSTARTUPSYNC: the control port on PXR_OK
};
struct TextPayload {  // PXSETSCREENNAME, PXSETCLIENTIP, PXProcessAtom
    char text[JOB_TEXT_SIZE];
};
struct SetHostPayload {  // PXSETHOST, PXSETHOSTNOFIREWALL
    char host[JOB_TEXT_SIZE];
    uint16_t compressedPort;
    uint16_t uncompressedPort;
};
struct CompressionPayload {  // PXSETCOMPRESSION
    uint16_t compression;
};
struct DirectoryPayload {  // PXGETMAXCACHESIZESYNC, PXGETDEFAULTCACHESIZESYNC, PXSETCACHESIZE
    char directory[JOB_TEXT_SIZE];
    int32_t value;  // the size asked for, or the answer in MB
};
struct ValuePayload {  // PXGETCACHESIZESYNC, PXGETSTATDUMPFREQSYNC, PXCONFIGURESTATCOLLECTIONTYPE, PXSETSTATDUMPFREQ
    int32_t value;
};
struct StatsConfigPayload {  // PXCONFIGURESTATS
    int32_t kind;
    int32_t flags;
};
struct StatsBufferPayload {  // PXGETSTATSBUFFERSYNC
    char text[JOB_TEXT_SIZE];
    int32_t length;
};
struct PeriodicStatsPayload {  // PXGETPERIODICSTATSUPDATE
    StatsCallback statsCallback;
    int32_t kind;
    int32_t flags;
};
struct MonitorConfigPayload {  // PXMONITORCONFIG
    int32_t restartLimit;
    int32_t restartWindowSeconds;
    int32_t heartbeatIntervalSeconds;
    int32_t heartbeatFailureLimit;
    int32_t responseTimeoutSeconds;
};
struct MonitorStartPayload {  // PXMONITORSTART
    MonitorCallback monitorCallback;
};
struct SessionPayload {  // PXSetSessionProxyInfo
    int32_t sequenceNo;
    uint32_t parentAddress;  // host byte order
    int32_t uncompressedPort;
    int32_t sslPort;
    int32_t compressedPort;
    int32_t sessionIdLen;
    char sessionId[JOB_TEXT_SIZE];
    int32_t secretLen;
    char secret[JOB_TEXT_SIZE];
};

union JobPayload {
    StartupPayload startup;
    TextPayload text;
    SetHostPayload setHost;
    CompressionPayload compression;
    DirectoryPayload directory;
    ValuePayload value;
    StatsConfigPayload statsConfig;
    StatsBufferPayload statsBuffer;
    PeriodicStatsPayload periodicStats;
    MonitorConfigPayload monitorConfig;
    MonitorStartPayload monitorStart;
    SessionPayload session;
    char area[3 * JOB_TEXT_SIZE + 4];
};

// The payload comes last, so that a job whose payload holds no text gets a
// small record (JOB_SMALL_PAYLOAD bytes of payload): most jobs are of those
// types, and a burst of 3 KB records from many threads kept the allocator
// growing and trimming its heaps. Only the payload of the job's own type
// may be used.
struct Job {
    JobType type;
    CompletionCallback callback;  // asynchronous jobs only
    OsHandle doneEvent;           // synchronous jobs only
    int32_t result;
    Job *next;
    Job *prev;
    // Synchronous jobs: who is done with the record, decided under
    // g_syncJobLock. The side that finds the other one done releases it.
    int32_t completed;  // the worker has stored its answers
    int32_t abandoned;  // the waiting export has given up
    uint32_t live;      // JOB_LIVE from allocation to release; checks a double release
    uint32_t small;     // a small record: the payload holds JOB_SMALL_PAYLOAD bytes
    JobPayload payload;
};

enum : size_t { JOB_SMALL_PAYLOAD = 32 };
// Whether a job of that type has a small record.
bool HasSmallPayload(JobType type);

enum : uint32_t { JOB_LIVE = 0x4A4F4221u };

bool IsSyncJobType(JobType type);

// A job of that type with cleared fields (the payload holds whatever its
// last use left), or null when memory cannot be had.
Job *AllocateJob(JobType type);
// Ends the record and its doneEvent, if any; both may be kept for reuse.
void ReleaseJob(Job *job);

// Ends an asynchronous job: its callback (if any) with (result, value), then
// the record is released.
void FinishAsyncJob(Job *job, ResultCode result, int32_t value);
// Ends a synchronous job: stores result and wakes the waiting export, or
// releases the record when the export has already given up. The handler
// stores its answers in the payload before calling this and never touches
// the job afterwards.
void CompleteSyncJob(Job *job, ResultCode result);

// The export side of a synchronous job: gives it a doneEvent, queues it and
// waits for it. True: the job was completed; *result holds its result, the
// caller copies the answers out of the payload and releases the job. False:
// the caller must not touch the job again (it was refused and released, or
// the wait ran out and the worker releases it). On the worker thread (a
// host callback) the job is released unqueued and the answer is false.
bool RunSyncJob(Job *job, ResultCode *result);
// How long RunSyncJob waits. 100000 ms; tests may shorten it.
extern std::atomic<uint32_t> g_syncWaitMs;

// The queue.
bool CreateJobQueueMutex();
bool EnqueueJob(Job *job);
// After the worker has served a job: when a queued job got no wake-up of its
// own (the semaphore was at its maximum), releases the semaphore once for
// it, keeping one wake-up per queued job without exceeding the maximum.
void PassOnMissedWakeUp();
// The consumer takes the whole list in one go and hands its jobs out one
// by one; a job taken so is no longer in the list, but still drained by
// FlushJobQueue.
bool DequeueJob(Job **job);
// The same, and whether more jobs were taken with it, still to be handed
// out.
bool DequeueJob(Job **job, bool *more);
// The worker, about to serve a job found queued behind the one it woke
// for: takes that job's wake-up, so that a burst served in one wake leaves
// no wake-ups behind for jobs already served.
void TakeWakeUpOfQueuedJob();
bool FlushJobQueue();
// Teardown: closes the queue's mutex and semaphore once nobody can use them.
void CloseJobQueueHandles();
