// The job queue: a FIFO of job records guarded by the machine-wide mutex
// "JobQueueMutex", with a counting semaphore that wakes the worker.
#include <mutex>
#include <new>
#include <shared_mutex>

#include "jobs/job.h"

#include "core/check.h"

namespace {

// Decides which side of a synchronous job releases it last.
std::mutex g_syncJobLock;

// Queued jobs whose wake-up the semaphore refused (at its maximum of 100).
// The worker hands one of them a wake-up after each job it serves, so a
// burst drains one job per wake instead of one per idle timeout. The lock
// makes a refused release and its count one step, so the worker never misses
// a job that a producer is about to count.
std::mutex g_wakeUpLock;
int32_t g_jobsWithoutWakeUp = 0;

// Held shared by every producer for as long as it uses the queue's handles,
// and exclusively by the teardown while it closes them. A host that calls
// exports while it uninitialises (which it must not do) then finds the
// queue closed or gone, but never a handle closed under its feet: that
// would be a use after free, and a producer that took "JobQueueMutex" could
// no longer release it, leaving every instance on the machine locked out.
std::shared_mutex g_queueHandlesGate;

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
    case JobType::PXGETSTATSBUFFERSYNC:
        return true;
    default:
        return false;
    }
}

Job *AllocateJob(JobType type)
{
    Job *job = new (std::nothrow) Job{};
    if (job) {
        job->type = type;
        job->live = JOB_LIVE;
    }
    return job;
}

void ReleaseJob(Job *job)
{
    if (!job) return;
    RAZOVA_ASSERT(job->live == JOB_LIVE);
    job->live = 0;
    OsCloseHandle(job->doneEvent);
    delete job;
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
    {
        std::lock_guard<std::mutex> guard(g_syncJobLock);
        job->result = result;
        job->completed = 1;
        releaseHere = job->abandoned != 0;
        // Set while holding the lock: the export cannot close the event
        // between our test of `abandoned` and the set.
        if (!releaseHere) OsSetEvent(job->doneEvent);
    }
    if (releaseHere) ReleaseJob(job);
}

bool RunSyncJob(Job *job, ResultCode *result)
{
    job->callback = nullptr;
    job->result = 0;
    job->doneEvent = OsCreateEvent(true, false, nullptr);
    if (!job->doneEvent) {
        ReleaseJob(job);
        return false;
    }
    if (!EnqueueJob(job)) {
        // Nothing will ever set the event: answer at once.
        ReleaseJob(job);
        return false;
    }
    uint32_t rc = OsWaitForSingleObject(job->doneEvent, g_syncWaitMs);
    {
        std::lock_guard<std::mutex> guard(g_syncJobLock);
        // A completion that raced with the end of the wait still counts:
        // the caller's variables are alive until we return.
        if (rc != OS_WAIT_OBJECT_0 && rc != OS_WAIT_ABANDONED_0 && !job->completed) {
            job->abandoned = 1;
            return false;
        }
    }
    *result = job->result;
    return true;
}

bool CreateJobQueueMutex()
{
    std::unique_lock<std::shared_mutex> gate(g_queueHandlesGate);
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
    // after its job, and would block on us. Only a refusal needs the lock.
    if (OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr)) return true;
    std::lock_guard<std::mutex> guard(g_wakeUpLock);
    // With 100 wake-ups pending this fails; the worker makes it up later.
    // Tried again under the lock, so that a refusal and its count are one
    // step (the worker may have made room since the first try).
    if (!OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr)) ++g_jobsWithoutWakeUp;
    return true;
}

void PassOnMissedWakeUp()
{
    std::lock_guard<std::mutex> guard(g_wakeUpLock);
    // Refused only while producers keep the semaphore full: then the count
    // stays for the next job served.
    if (g_jobsWithoutWakeUp > 0 && OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr)) --g_jobsWithoutWakeUp;
}

bool DequeueJob(Job **job)
{
    *job = nullptr;
    LockedQueue queue;
    if (!queue.Held()) return false;
    Job *head = queue->queueHead;
    if (head) {
        queue->queueHead = head->next;
        if (queue->queueHead) queue->queueHead->prev = nullptr;
        else queue->queueTail = nullptr;
        head->next = nullptr;
        head->prev = nullptr;
    }
    *job = head;
    return head != nullptr;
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
    std::lock_guard<std::mutex> guard(g_wakeUpLock);
    g_jobsWithoutWakeUp = 0;
}
