// The one thread that does all of the library's work.
#include "jobs/worker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/state.h"
#include "jobs/handlers.h"

std::atomic<uint32_t> g_workerIdleWaitMs{5000};
std::atomic<uint32_t> g_workerIdleWakes{0};

namespace {
OsHandle JobSemaphore();
WorkerStep ServeQueueWake();
}  // namespace

const WaitSource JOB_QUEUE_WAIT_SOURCE = {JobSemaphore, ServeQueueWake};

namespace {

const DispatchEntry DISPATCH_TABLE[] = {
    /* 0 */ {"ProcessQueue: PXSTARTUP \n", ProcessPXStartup},
    /* 1 */ {"ProcessQueue: PXSTARTUPSYNC \n", ProcessPXStartupSync},
    /* 2 */ {"ProcessQueue: PXINITSYNC \n", ProcessPXInitSync},
    /* 3 */ {"ProcessQueue: PXSETSCREENNAME\n", ProcessPXSetScreenName},
    /* 4 */ {"ProcessQueue: PXSETHOST\n", ProcessPXSetHost},
    /* 5 */ {"ProcessQueue: PXSETHOST\n", ProcessSetHostNoFirewall},
    /* 6 */ {"ProcessQueue: PXSETCOMPRESSION\n", ProcessPXSetCompression},
    /* 7 */ {"ProcessQueue: PXSETCLIENTIP\n", ProcessPXSetClientIP},
    /* 8 */ {"ProcessQueue: PXSHUTDOWN \n", ProcessPXShutdown},
    /* 9 */ {"ProcessQueue: PXCLEARCACHE \n", ProcessPXCacheClear},
    /* 10 */ {"ProcessQueue: PXGETMAXCACHESIZESYNC\n", ProcessPXGetMaxCacheSize},
    /* 11 */ {"ProcessQueue: PXGETCACHESIZESYNC\n", ProcessPXGetCacheSize},
    /* 12 */ {"ProcessQueue: PXGETDEFAULTCACHESIZESYNC\n", ProcessPXGetDefaultCacheSize},
    /* 13 */ {"ProcessQueue: PXSETCACHESIZE\n", ProcessPXSetCacheSize},
    /* 14 */ {"ProcessQueue: PXCONFIGURESTATCOLLECTIONTYPE\n", ProcessPXConfigureStatCollectionType},
    /* 15 */ {"ProcessQueue: PXCONFIGURESTATS\n", ProcessPXConfigureStats},
    /* 16 */ {"ProcessQueue: PXSETSTATDUMPFREQ\n", ProcessPXSetStatDumpFreq},
    /* 17 */ {"ProcessQueue: PXGETSTATDUMPFREQSYNC\n", ProcessPXGetStatDumpFreq},
    /* 18 */ {"ProcessQueue: PXGETSTATSBUFFERSYNC\n", ProcessPXGetStatsBuffer},
    /* 19 */ {"ProcessQueue: PXGETPERIODICSTATSUPDATE\n", ProcessPXGetPeriodicStatsUpdate},
    /* 20 */ {"ProcessQueue: PXMONITORCONFIG\n", ProcessPXMonitorConfig},
    /* 21 */ {"ProcessQueue: PXMONITORSTART\n", ProcessPXMonitorStart},
    /* 22 */ {"ProcessQueue: PXMONITORSHUTDOWN\n", ProcessPXMonitorShutdown},
    /* 23 */ {nullptr, nullptr},
    /* 24 */ {"ProcessQueue: PXSetSessionProxyInfo\n", ProcessPXSetSessionProxyInfo},
    /* 25 */ {"ProcessQueue: PXProcessAtom\n", ProcessPXProcessAtom},
};

// The members registered at start, in priority order. Written before the
// worker starts, read only by it.
struct WaitSources {
    WaitSource members[MAX_WAIT_SOURCES] = {};
    uint32_t count = 0;
    void (*releaseResources)() = nullptr;
} g_sources;

uint32_t BuildWaitSetWithSources(OsHandle set[MAX_WAIT_SOURCES], const WaitSource *members[MAX_WAIT_SOURCES])
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_sources.count; ++i) {
        const WaitSource &source = g_sources.members[i];
        OsHandle h = source.object();
        if (!h) continue;
        set[n] = h;
        members[n] = &source;
        ++n;
    }
    return n;
}

void ReleaseResources()
{
    if (g_sources.releaseResources) g_sources.releaseResources();
}

// A visit asked for by RunOnWorker. std::mutex and std::condition_variable
// rather than the layer's objects, so that race detectors see the order.
struct WorkerVisit {
    std::mutex lock;
    std::condition_variable done;
    void (*visit)(void *) = nullptr;  // asked for, not taken yet
    void *argument = nullptr;
    bool running = false;
    uint64_t asked = 0, ran = 0;
    // Whether `visit` is set, for a look without the lock: the worker looks
    // before every wait, and a visit is asked for only by tests.
    std::atomic<bool> asking{false};
} g_visit;

void RunPendingVisit()
{
    if (!g_visit.asking.load(std::memory_order_acquire)) return;
    void (*visit)(void *);
    void *argument;
    {
        std::lock_guard<std::mutex> guard(g_visit.lock);
        if (!g_visit.visit) return;
        visit = g_visit.visit;
        argument = g_visit.argument;
        g_visit.visit = nullptr;
        g_visit.asking = false;
        g_visit.running = true;
        g_visit.done.notify_all();
    }
    visit(argument);
    std::lock_guard<std::mutex> guard(g_visit.lock);
    g_visit.running = false;
    g_visit.ran = g_visit.asked;
    g_visit.done.notify_all();
}

}  // namespace

const DispatchEntry *DispatchEntryOf(int32_t type)
{
    if (type < 0 || type >= static_cast<int32_t>(sizeof DISPATCH_TABLE / sizeof DISPATCH_TABLE[0])) return nullptr;
    const DispatchEntry *entry = &DISPATCH_TABLE[type];
    return entry->handler ? entry : nullptr;
}

void SetWaitSources(const WaitSource *sources, uint32_t count, void (*releaseResources)())
{
    if (count > MAX_WAIT_SOURCES) count = MAX_WAIT_SOURCES;
    for (uint32_t i = 0; i < count; ++i) g_sources.members[i] = sources[i];
    g_sources.count = count;
    g_sources.releaseResources = releaseResources;
}

uint32_t BuildWaitSet(OsHandle set[MAX_WAIT_SOURCES])
{
    const WaitSource *members[MAX_WAIT_SOURCES];
    return BuildWaitSetWithSources(set, members);
}

namespace {

// Takes the oldest job and runs its handler; *more: jobs were queued behind it.
bool ServeOldestJob(bool *more)
{
    Job *job = nullptr;
    if (!DequeueJob(&job, more)) return false;
    const DispatchEntry *entry = DispatchEntryOf(static_cast<int32_t>(job->type));
    // No operation queues a type without an entry; taking it is all there is
    // to do.
    if (entry) {
        DebugLog(entry->logText);
        entry->handler(job);
    }
    return true;
}

}  // namespace

std::atomic<uint32_t> g_workerJobWakes{0};

namespace {

// Every this many jobs of one burst the worker goes back to its wait anyway,
// which finds the members ahead of the jobs that no set of ours announces
// (none of the present ones, but the rule must not rest on that).
const uint32_t JOBS_BETWEEN_WAITS = 64;

// The worker has woken for the queue: serves the jobs queued, oldest first,
// each taking its own wake-up, so that a burst costs one wake and not one
// wait per job. It stops at an empty queue, and as soon as an event may
// have been set meanwhile: the next wait then serves whatever outranks the
// jobs, before the next job, and comes straight back to the jobs (their
// wake-ups are still posted) when nothing does. Members of the set that no
// set of ours announces are looked at every JOBS_BETWEEN_WAITS jobs.
void ServeQueuedJobs()
{
    ++g_workerJobWakes;
    uint32_t sets = OsEventSets();
    bool more = false;
    if (ServeOldestJob(&more)) {
        for (uint32_t served = 1; more && served < JOBS_BETWEEN_WAITS && OsEventSets() == sets; ++served) {
            TakeWakeUpOfQueuedJob();
            if (!ServeOldestJob(&more)) break;
        }
    }
    PassOnMissedWakeUp();
}

// The worker's loop; returns when the worker is to end, its resources
// already released.
void RunWorker()
{
    for (;;) {
        RunPendingVisit();
        OsHandle set[MAX_WAIT_SOURCES];
        const WaitSource *members[MAX_WAIT_SOURCES];
        uint32_t n = BuildWaitSetWithSources(set, members);
        uint32_t rc = OsWaitForMultipleObjects(n, set, g_workerIdleWaitMs);
        if (rc == OS_WAIT_TIMEOUT) {
            ++g_workerIdleWakes;
            // Also serves a job that has no wake-up of its own.
            ServeQueuedJobs();
            continue;
        }
        if (rc >= OS_WAIT_OBJECT_0 + n) {
            // Failed (or abandoned, which none of our members can be).
            ReleaseResources();
            return;
        }
        if (members[rc - OS_WAIT_OBJECT_0]->react() == WorkerStep::END) {
            ReleaseResources();
            return;
        }
    }
}

WorkerStep ServeQueueWake()
{
    ServeQueuedJobs();
    return WorkerStep::GO_ON;
}

OsHandle JobSemaphore() { return g_state.queue.jobSemaphore; }

}  // namespace

bool RunOnWorker(void (*visit)(void *argument), void *argument, uint32_t timeoutMs)
{
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> guard(g_visit.lock);
        if (g_visit.visit || g_visit.running) return false;  // one visit at a time
        g_visit.visit = visit;
        g_visit.argument = argument;
        g_visit.asking = true;
        ticket = ++g_visit.asked;
    }
    // A wake-up without a job: the worker finds the queue empty and comes
    // back to the top of its loop, where the visit runs.
    OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr);
    std::unique_lock<std::mutex> guard(g_visit.lock);
    if (!g_visit.done.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return g_visit.ran >= ticket || g_visit.running; })) {
        g_visit.visit = nullptr;  // never taken: withdrawn
        g_visit.asking = false;
        return false;
    }
    // Taken: the visit uses the caller's argument until it has run.
    g_visit.done.wait(guard, [&] { return g_visit.ran >= ticket; });
    return true;
}

uint32_t WorkerMain(void *)
{
    MarkWorkerThread(true);
    RunWorker();
    MarkWorkerThread(false);
    return 0;
}
