// The job queue: a FIFO of job records guarded by the machine-wide mutex
// "JobQueueMutex", with a counting semaphore that wakes the worker.
#include <cstddef>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "jobs/job.h"

#include "core/check.h"

namespace {

// Jobs taken from the list by the consumer and not handed out yet, oldest
// first: older than anything in the list. Only the consumer uses it (the
// worker, then the teardown once the worker has ended).
Job *g_taken = nullptr;

// Decides which side of a synchronous job releases it last.
std::mutex g_syncJobLock;

// Queued jobs whose wake-up the semaphore refused (at its maximum of 100).
// The worker counts one off for each job it serves without a posted
// wake-up, and hands one of them a wake-up after each burst, so that none
// waits for an idle timeout. In a burst deeper than the maximum every
// producer comes here, so it takes no lock: a refused producer counts its
// job first and then tries the release once more, which the worker's
// hand-out after its last burst either sees counted or has made room for.
// A count taken back late, or a wake-up handed to a job already served,
// leaves at most a wake-up that finds the queue empty; none is lost.
std::atomic<int32_t> g_jobsWithoutWakeUp{0};

// One off the count unless it is 0; false when it was.
bool TakeJobWithoutWakeUp()
{
    int32_t n = g_jobsWithoutWakeUp.load();
    while (n > 0)
        if (g_jobsWithoutWakeUp.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// Held shared by every producer for as long as it uses the queue's handles,
// and exclusively by the teardown while it closes them. A host that calls
// exports while it uninitialises (which it must not do) then finds the
// queue closed or gone, but never a handle closed under its feet: that
// would be a use after free, and a producer that took "JobQueueMutex" could
// no longer release it, leaving every instance on the machine locked out.
std::shared_mutex g_queueHandlesGate;

// Full records kept for reuse: one is about 3 KB, which the allocator
// serves slowly and from its shared heaps. A few are enough, since the
// worker hands them back as fast as it serves. Not under AddressSanitizer,
// which must see every record freed to catch a use after the release.
#if defined(__SANITIZE_ADDRESS__)
const int KEPT_JOBS_MAX = 0;
const uint32_t POOLED_JOBS = 0;
#else
const int KEPT_JOBS_MAX = 16;
const uint32_t POOLED_JOBS = 256;
#endif

// Small records come from a fixed pool, taken and given back without a
// lock. From the allocator they cost a trip to its shared heaps on both
// sides: the worker frees every record on its own thread, so a producer's
// per-thread cache never refills. A free list of slot numbers; its head
// carries a count raised at every change, so that a take which read a
// stale link fails its exchange. Slots never used yet are handed out in
// turn; with all of them out, records come from the allocator.
const size_t SMALL_JOB_SIZE =
    (offsetof(Job, payload) + JOB_SMALL_PAYLOAD + alignof(Job) - 1) / alignof(Job) * alignof(Job);
struct SmallJobPool {
    alignas(Job) unsigned char slots[POOLED_JOBS ? POOLED_JOBS : 1][SMALL_JOB_SIZE];
    std::atomic<uint32_t> next[POOLED_JOBS ? POOLED_JOBS : 1];  // slot number + 1 of the next free one; 0 ends
    std::atomic<uint64_t> head{0};  // low half: slot number + 1 of the first free one; high half: changes
    std::atomic<uint32_t> used{0};  // slots handed out at least once
} g_pool;

Job *SlotJob(uint32_t slot) { return reinterpret_cast<Job *>(g_pool.slots[slot]); }

Job *TakePooledJob()
{
    uint64_t head = g_pool.head.load(std::memory_order_acquire);
    while (uint32_t first = static_cast<uint32_t>(head)) {
        uint64_t next = g_pool.next[first - 1].load(std::memory_order_relaxed);
        uint64_t changed = ((head >> 32) + 1) << 32 | next;
        if (g_pool.head.compare_exchange_weak(head, changed, std::memory_order_acquire)) return SlotJob(first - 1);
    }
    if (g_pool.used.load(std::memory_order_relaxed) >= POOLED_JOBS) return nullptr;
    uint32_t slot = g_pool.used.fetch_add(1, std::memory_order_relaxed);
    return slot < POOLED_JOBS ? SlotJob(slot) : nullptr;
}

// Gives back a record of the pool; false for one from the allocator.
bool GiveBackPooledJob(Job *job)
{
    auto *bytes = reinterpret_cast<unsigned char *>(job);
    if (POOLED_JOBS == 0 || bytes < g_pool.slots[0] || bytes >= g_pool.slots[0] + sizeof g_pool.slots) return false;
    auto slot = static_cast<uint32_t>((bytes - g_pool.slots[0]) / SMALL_JOB_SIZE);
    uint64_t head = g_pool.head.load(std::memory_order_relaxed);
    uint64_t changed;
    do {
        g_pool.next[slot].store(static_cast<uint32_t>(head), std::memory_order_relaxed);
        changed = ((head >> 32) + 1) << 32 | (slot + 1);
    } while (!g_pool.head.compare_exchange_weak(head, changed, std::memory_order_release, std::memory_order_relaxed));
    return true;
}
// Done events kept for reuse by later synchronous jobs: making one and
// closing it per call was a measurable part of the round trip. Kept only
// while a queue exists, so that teardown leaves none open.
const int KEPT_EVENTS_MAX = 8;

struct KeptJobs {
    Job *first = nullptr;  // through `next`
    int count = 0;
};

struct Keep {
    std::mutex lock;
    KeptJobs jobs;  // full records only
    OsHandle events[KEPT_EVENTS_MAX] = {};
    int eventCount = 0;
    bool eventsWanted = false;  // from CreateJobQueueMutex to CloseJobQueueHandles
} g_keep;

// An auto-reset, unset event for a synchronous job.
OsHandle TakeDoneEvent()
{
    {
        std::lock_guard<std::mutex> guard(g_keep.lock);
        if (g_keep.eventCount > 0) return g_keep.events[--g_keep.eventCount];
    }
    return OsCreateSingleWaitEvent();
}

// Takes back an event that is not set and that nothing will set any more.
void GiveBackDoneEvent(OsHandle event)
{
    if (!event) return;
    {
        std::lock_guard<std::mutex> guard(g_keep.lock);
        if (g_keep.eventsWanted && g_keep.eventCount < KEPT_EVENTS_MAX) {
            g_keep.events[g_keep.eventCount++] = event;
            return;
        }
    }
    OsCloseHandle(event);
}

}  // namespace

std::atomic<uint32_t> g_syncWaitMs{100000};

bool IsSyncJobType(JobType type)
{
    switch (type) {
    case JobType::PXSTARTUPSYNC:
    case JobType::PXINITSYNC:
    case JobType::PXGETMAXCACHESIZESYNC:
    case JobType::PXGETCACHESIZESYNC:
    case JobType::PXGETDEFAULTCACHESIZESYNC:
    case JobType::PXGETSTATDUMPFREQSYNC:
    case JobType::PXGETSTATSBUFFERSYNC: return true;
    default: return false;
    }
}

static_assert(sizeof(CompressionPayload) <= JOB_SMALL_PAYLOAD && sizeof(ValuePayload) <= JOB_SMALL_PAYLOAD &&
                  sizeof(StatsConfigPayload) <= JOB_SMALL_PAYLOAD &&
                  sizeof(PeriodicStatsPayload) <= JOB_SMALL_PAYLOAD &&
                  sizeof(MonitorConfigPayload) <= JOB_SMALL_PAYLOAD && sizeof(MonitorStartPayload) <= JOB_SMALL_PAYLOAD,
              "the payloads of small records fit them");

bool HasSmallPayload(JobType type)
{
    switch (type) {
    case JobType::PXSETCOMPRESSION:               // CompressionPayload
    case JobType::PXSHUTDOWN:                     // none
    case JobType::PXCLEARCACHE:                   // none
    case JobType::PXGETCACHESIZESYNC:             // ValuePayload
    case JobType::PXCONFIGURESTATCOLLECTIONTYPE:  // ValuePayload
    case JobType::PXCONFIGURESTATS:               // StatsConfigPayload
    case JobType::PXSETSTATDUMPFREQ:              // ValuePayload
    case JobType::PXGETSTATDUMPFREQSYNC:          // ValuePayload
    case JobType::PXGETPERIODICSTATSUPDATE:       // PeriodicStatsPayload
    case JobType::PXMONITORCONFIG:                // MonitorConfigPayload
    case JobType::PXMONITORSTART:                 // MonitorStartPayload
    case JobType::PXMONITORSHUTDOWN:              // none
        return true;
    default: return false;
    }
}

Job *AllocateJob(JobType type)
{
    const bool small = HasSmallPayload(type);
    Job *job = nullptr;
    if (!small) {
        std::lock_guard<std::mutex> guard(g_keep.lock);
        if ((job = g_keep.jobs.first) != nullptr) {
            g_keep.jobs.first = job->next;
            --g_keep.jobs.count;
        }
    }
    // A kept record's payload keeps what its last job left there: each type
    // writes the fields it uses before the job is queued.
    if (small) job = TakePooledJob();
    if (!job) {
        size_t size = small ? offsetof(Job, payload) + JOB_SMALL_PAYLOAD : sizeof(Job);
        job = static_cast<Job *>(::operator new(size, std::nothrow));
    }
    if (job) {
        job->small = small ? 1 : 0;
        job->type = type;
        job->callback = nullptr;
        job->doneEvent = nullptr;
        job->result = 0;
        job->next = nullptr;
        job->prev = nullptr;
        job->completed = 0;
        job->abandoned = 0;
        job->live = JOB_LIVE;
    }
    return job;
}

void ReleaseJob(Job *job)
{
    if (!job) return;
    RAZOVA_ASSERT(job->live == JOB_LIVE);
    job->live = 0;
    GiveBackDoneEvent(job->doneEvent);
    job->doneEvent = nullptr;
    if (!job->small) {
        std::lock_guard<std::mutex> guard(g_keep.lock);
        if (g_keep.jobs.count < KEPT_JOBS_MAX) {
            job->next = g_keep.jobs.first;
            g_keep.jobs.first = job;
            ++g_keep.jobs.count;
            return;
        }
    } else if (GiveBackPooledJob(job)) {
        return;
    }
    ::operator delete(job);
}

void FinishAsyncJob(Job *job, ResultCode result, int32_t value)
{
    RAZOVA_ASSERT(job->live == JOB_LIVE && !job->doneEvent);
    job->result = result;
    if (job->callback) job->callback(result, value);
    ReleaseJob(job);
}

void CompleteSyncJob(Job *job, ResultCode result)
{
    RAZOVA_ASSERT(job->live == JOB_LIVE && job->doneEvent && IsSyncJobType(job->type));
    bool releaseHere;
    OsHandle doneEvent = job->doneEvent;
    {
        std::lock_guard<std::mutex> guard(g_syncJobLock);
        job->result = result;
        job->completed = 1;
        releaseHere = job->abandoned != 0;
    }
    // An abandoned job's event is never set: it goes back for reuse with the
    // record, and a late set would wake a later call before its job ran.
    // Otherwise it is set after the lock, which the woken export would only
    // block on; an export that has stopped waiting meanwhile waits for this
    // set before it gives the event back (RunSyncJob). The job is not
    // touched after the set.
    if (releaseHere) ReleaseJob(job);
    else OsSetEvent(doneEvent);
}

bool RunSyncJob(Job *job, ResultCode *result)
{
    // From a callback the worker would wait for a job that only it can run:
    // answered at once, rather than after the whole wait with nothing served
    // meanwhile.
    if (OnWorkerThread()) {
        ReleaseJob(job);
        return false;
    }
    job->callback = nullptr;
    job->result = 0;
    job->doneEvent = TakeDoneEvent();
    if (!job->doneEvent) {
        ReleaseJob(job);
        return false;
    }
    OsHandle doneEvent = job->doneEvent;
    if (!EnqueueJob(job)) {
        // Nothing will ever set the event: answer at once.
        ReleaseJob(job);
        return false;
    }
    uint32_t rc = OsWaitForSingleObject(doneEvent, g_syncWaitMs);
    if (rc != OS_WAIT_OBJECT_0 && rc != OS_WAIT_ABANDONED_0) {
        {
            std::lock_guard<std::mutex> guard(g_syncJobLock);
            if (!job->completed) {
                job->abandoned = 1;
                return false;
            }
        }
        // A completion that raced with the end of the wait still counts:
        // the caller's variables are alive until we return. Its set is on
        // its way; taken here, so that the event goes back unset.
        OsWaitForSingleObject(doneEvent, OS_INFINITE);
    }
    *result = job->result;
    return true;
}

bool CreateJobQueueMutex()
{
    std::unique_lock<std::shared_mutex> gate(g_queueHandlesGate);
    {
        std::lock_guard<std::mutex> guard(g_keep.lock);
        g_keep.eventsWanted = true;
    }
    bool existed = false;
    g_state.queue.jobQueueMutex = OsCreateMutex(false, "JobQueueMutex", &existed);
    return g_state.queue.jobQueueMutex != nullptr;
}

bool EnqueueJob(Job *job)
{
    if (!job) return false;
    std::shared_lock<std::shared_mutex> gate(g_queueHandlesGate);
    {
        LockedQueue queue;
        if (!queue.Held() || g_state.queue.queueClosed) return false;
        job->next = nullptr;
        job->prev = queue->queueTail;
        if (queue->queueTail) queue->queueTail->next = job;
        else queue->queueHead = job;
        queue->queueTail = job;
    }
    // Released without the lock first: the worker this wakes takes the lock
    // after its job, and would block on us.
    if (OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr)) return true;
    // With 100 wake-ups pending this fails; the worker makes it up later.
    // Counted before the second try, so that the worker's last hand-out
    // sees the count, or the second try finds the room it made.
    ++g_jobsWithoutWakeUp;
    if (OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr)) TakeJobWithoutWakeUp();
    return true;
}

void PassOnMissedWakeUp()
{
    if (!TakeJobWithoutWakeUp()) return;
    // Refused only while producers keep the semaphore full: then the count
    // stays for the next job served.
    if (!OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr)) ++g_jobsWithoutWakeUp;
}

void TakeWakeUpOfQueuedJob()
{
    if (OsWaitForSingleObject(g_state.queue.jobSemaphore, 0) == OS_WAIT_OBJECT_0) return;
    // None posted: the job's was refused at the maximum, or its producer
    // has not posted it yet (then the wake-up comes later and finds the
    // queue as it is).
    TakeJobWithoutWakeUp();
}

bool DequeueJob(Job **job)
{
    bool more;
    return DequeueJob(job, &more);
}

bool DequeueJob(Job **job, bool *more)
{
    *job = nullptr;
    *more = false;
    // The list is taken whole, in one round of the lock: with many
    // producers the lock is contended, and the worker would otherwise wait
    // for it once per job.
    if (!g_taken) {
        LockedQueue queue;
        if (!queue.Held()) return false;
        g_taken = queue->queueHead;
        queue->queueHead = nullptr;
        queue->queueTail = nullptr;
        if (!g_taken) return false;
    }
    Job *head = g_taken;
    g_taken = head->next;
    if (g_taken) g_taken->prev = nullptr;
    head->next = nullptr;
    head->prev = nullptr;
    *job = head;
    *more = g_taken != nullptr;
    return true;
}

bool FlushJobQueue()
{
    // Close the queue first, so that nothing slips in behind the drain.
    {
        LockedQueue queue;
        g_state.queue.queueClosed = 1;
        // Without the lock the list cannot be touched; new jobs are refused anyway.
        if (!queue.Held()) return true;
    }
    Job *job = nullptr;
    while (DequeueJob(&job)) {
        // Drained: a synchronous caller wakes with PXR_FAILED; an
        // asynchronous job is released without its callback.
        job->result = PXR_FAILED;
        if (IsSyncJobType(job->type)) CompleteSyncJob(job, PXR_FAILED);
        else ReleaseJob(job);
    }
    return true;
}

void CloseJobQueueHandles()
{
    std::unique_lock<std::shared_mutex> gate(g_queueHandlesGate);
    OsCloseHandle(g_state.queue.jobSemaphore);
    g_state.queue.jobSemaphore = nullptr;
    OsCloseHandle(g_state.queue.jobQueueMutex);
    g_state.queue.jobQueueMutex = nullptr;
    LockedQueue::Forget();
    g_state.queue.queueClosed = 0;
    g_jobsWithoutWakeUp = 0;
    // The kept events and records go with the queue; records released
    // later are kept again, for the next initialisation.
    OsHandle events[KEPT_EVENTS_MAX];
    int eventCount;
    Job *jobs;
    {
        std::lock_guard<std::mutex> guard(g_keep.lock);
        g_keep.eventsWanted = false;
        eventCount = g_keep.eventCount;
        for (int i = 0; i < eventCount; ++i) events[i] = g_keep.events[i];
        g_keep.eventCount = 0;
        jobs = g_keep.jobs.first;
        g_keep.jobs = KeptJobs{};
    }
    for (int i = 0; i < eventCount; ++i) OsCloseHandle(events[i]);
    while (Job *job = jobs) {
        jobs = job->next;
        ::operator delete(job);
    }
}
