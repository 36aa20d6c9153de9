// The one thread that does all of the library's work.
#include "jobs/worker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/state.h"
#include "lifecycle/lifecycle.h"
#include "jobs/handlers.h"
#include "proxy/exit_request.h"
#include "proxy/monitor.h"

std::atomic<uint32_t> g_workerIdleWaitMs{5000};
std::atomic<uint32_t> g_workerIdleWakes{0};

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

// Which object a member of the wait set is.
enum WaitMember { W_SHUTDOWN, W_JOBS, W_SAVE, W_DUMP, W_CLEAR_CACHE, W_MONITOR, W_PROXY };

uint32_t BuildWaitSetWithRoles(OsHandle set[7], WaitMember roles[7])
{
    uint32_t n = 0;
    auto add = [&](OsHandle h, WaitMember role) {
        set[n] = h;
        roles[n] = role;
        ++n;
    };
    add(g_state.lifecycle.shutdownEvent, W_SHUTDOWN);
    add(g_state.queue.jobSemaphore, W_JOBS);
    add(g_state.lifecycle.saveTimer, W_SAVE);
    add(g_state.lifecycle.dumpTimer, W_DUMP);
    // A non-primary instance leaves the event to the primary one, which
    // resets it; waiting on it here would wake us for nothing, again and again.
    if (g_state.lifecycle.isPrimary) add(g_state.lifecycle.clearCacheEvent, W_CLEAR_CACHE);
    const WorkerState &worker = Worker();
    if (worker.monitorTimer) {
        add(worker.monitorTimer, W_MONITOR);
        if (worker.proxyProcess) add(worker.proxyProcess, W_PROXY);
    }
    return n;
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
} g_visit;

void RunPendingVisit()
{
    void (*visit)(void *);
    void *argument;
    {
        std::lock_guard<std::mutex> guard(g_visit.lock);
        if (!g_visit.visit) return;
        visit = g_visit.visit;
        argument = g_visit.argument;
        g_visit.visit = nullptr;
        g_visit.running = true;
        g_visit.done.notify_all();
    }
    visit(argument);
    std::lock_guard<std::mutex> guard(g_visit.lock);
    g_visit.running = false;
    g_visit.ran = g_visit.asked;
    g_visit.done.notify_all();
}

// The health monitor has given up: remove it, drain and end.
void GiveUp()
{
    CloseMonitorTimer();
    WorkerState &worker = Worker();
    OsCloseHandle(worker.proxyProcess);
    worker.proxyProcess = nullptr;
    ReleaseWorkerResources();
}

}  // namespace

const DispatchEntry *DispatchEntryOf(int32_t type)
{
    if (type < 0 || type >= static_cast<int32_t>(sizeof DISPATCH_TABLE / sizeof DISPATCH_TABLE[0])) return nullptr;
    const DispatchEntry *entry = &DISPATCH_TABLE[type];
    return entry->handler ? entry : nullptr;
}

uint32_t BuildWaitSet(OsHandle set[7])
{
    WaitMember roles[7];
    return BuildWaitSetWithRoles(set, roles);
}

bool ProcessQueue()
{
    Job *job = nullptr;
    if (!DequeueJob(&job)) return false;
    const DispatchEntry *entry = DispatchEntryOf(static_cast<int32_t>(job->type));
    // No operation queues a type without an entry; taking it is all there is
    // to do.
    if (entry) {
        DebugLog(entry->logText);
        entry->handler(job);
    }
    // Still one job per wake, but no queued job waits for the idle timeout.
    PassOnMissedWakeUp();
    return true;
}

namespace {

// The worker's loop; returns when the worker is to end, its resources
// already released.
void RunWorker()
{
    for (;;) {
        RunPendingVisit();
        OsHandle set[7];
        WaitMember roles[7];
        uint32_t n = BuildWaitSetWithRoles(set, roles);
        uint32_t rc = OsWaitForMultipleObjects(n, set, g_workerIdleWaitMs);
        if (rc == OS_WAIT_TIMEOUT) {
            ++g_workerIdleWakes;
            // Also serves a job that has no wake-up of its own.
            ProcessQueue();
            continue;
        }
        if (rc >= OS_WAIT_OBJECT_0 + n) {
            // Failed (or abandoned, which none of our members can be).
            ReleaseWorkerResources();
            return;
        }
        switch (roles[rc - OS_WAIT_OBJECT_0]) {
        case W_SHUTDOWN:
            ReleaseWorkerResources();
            return;
        case W_JOBS:
            ProcessQueue();
            break;
        case W_SAVE:
            SaveCountersToFile();
            break;
        case W_DUMP:
            DispatchPeriodicStats();
            break;
        case W_CLEAR_CACHE:
            OsResetEvent(g_state.lifecycle.clearCacheEvent);
            QueueClearCacheJob();
            break;
        case W_MONITOR:
            if (!HandleMonitorTick()) {
                GiveUp();
                return;
            }
            break;
        case W_PROXY:
            DebugLog("PX Crashed!\n");
            if (!HandleProxyExit()) {
                GiveUp();
                return;
            }
            break;
        }
    }
}

}  // namespace

bool RunOnWorker(void (*visit)(void *argument), void *argument, uint32_t timeoutMs)
{
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> guard(g_visit.lock);
        if (g_visit.visit || g_visit.running) return false;  // one visit at a time
        g_visit.visit = visit;
        g_visit.argument = argument;
        ticket = ++g_visit.asked;
    }
    // A wake-up without a job: the worker finds the queue empty and comes
    // back to the top of its loop, where the visit runs.
    OsReleaseSemaphore(g_state.queue.jobSemaphore, 1, nullptr);
    std::unique_lock<std::mutex> guard(g_visit.lock);
    if (!g_visit.done.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return g_visit.ran >= ticket || g_visit.running; })) {
        g_visit.visit = nullptr;  // never taken: withdrawn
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
