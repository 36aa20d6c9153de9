// Initialisation and teardown: every system object is created in one fixed
// order and released in another.
#include "core/lifecycle.h"

#include "cache/cache_jobs.h"
#include "core/state.h"
#include "jobs/job.h"
#include "jobs/worker.h"
#include "proxy/exit_request.h"
#include "proxy/monitor.h"
#include "stats/settings_file.h"
#include "stats/stats_reporting.h"

namespace {

const uint16_t WINSOCK_VERSION_2_0 = 0x0002;  // major 2 in the low byte, minor 0
const int64_t SAVE_DUE_TIME = -3000000000LL;  // 300 s, relative
const int32_t SAVE_PERIOD_MS = 300000;

void CancelAndClose(OsHandle *timer)
{
    if (!*timer) return;
    OsCancelWaitableTimer(*timer);
    OsCloseHandle(*timer);
    *timer = nullptr;
}

void CloseAndClear(OsHandle *handle)
{
    OsCloseHandle(*handle);
    *handle = nullptr;
}

OsHandle ShutdownEvent() { return g_state.lifecycle.shutdownEvent; }

WorkerStep EndOnShutdown() { return WorkerStep::END; }

}  // namespace

bool StartWinsock()
{
    uint16_t granted = 0;
    if (OsSocketStartup(WINSOCK_VERSION_2_0, &granted) != 0) return false;
    if (granted != WINSOCK_VERSION_2_0) {
        OsSocketCleanup();
        return false;
    }
    return true;
}

bool StartWorker()
{
    if (!CreateJobQueueMutex()) return false;
    // The wait set in priority order: teardown first, then jobs, the save
    // timer, the dump timer, clear-cache requests, heartbeat ticks and last
    // the proxy's end.
    const WaitSource sources[] = {
        {ShutdownEvent, EndOnShutdown}, JOB_QUEUE_WAIT_SOURCE,     SAVE_TIMER_WAIT_SOURCE, DUMP_TIMER_WAIT_SOURCE,
        CLEAR_CACHE_WAIT_SOURCE,        MONITOR_TIMER_WAIT_SOURCE, PROXY_EXIT_WAIT_SOURCE,
    };
    SetWaitSources(sources, sizeof sources / sizeof sources[0], ReleaseWorkerResources);
    g_state.lifecycle.workerThread = OsCreateThread(WorkerMain, nullptr);
    return g_state.lifecycle.workerThread != nullptr;
}

bool CreateLibraryResources(int32_t isPrimary)
{
    LifecycleState &life = g_state.lifecycle;
    QueueState &queue = g_state.queue;
    if (!StartWinsock()) return false;

    if (isPrimary) {
        bool existed = false;
        life.instanceMutex = OsCreateMutex(true, INSTANCE_MUTEX_NAME, &existed);
        if (!life.instanceMutex) return false;
        if (existed) {
            // Not made the owner by the creation: take it only if no live
            // primary instance holds it.
            uint32_t rc = OsWaitForSingleObject(life.instanceMutex, 0);
            if (rc != OS_WAIT_OBJECT_0 && rc != OS_WAIT_ABANDONED_0) {
                CloseAndClear(&life.instanceMutex);
                return false;
            }
        }
    }

    CloseAndClear(&queue.jobSemaphore);
    queue.jobSemaphore = OsCreateSemaphore(0, 100);
    if (!queue.jobSemaphore) return false;

    CancelAndClose(&life.saveTimer);
    life.saveTimer = OsCreateWaitableTimer();
    if (!life.saveTimer) return false;
    if (!OsSetWaitableTimer(life.saveTimer, SAVE_DUE_TIME, SAVE_PERIOD_MS)) return false;

    if (!CreateDumpTimer()) return false;

    CloseAndClear(&life.shutdownEvent);
    life.shutdownEvent = OsCreateEvent(true, false, nullptr);
    if (!life.shutdownEvent) return false;

    life.clearCacheEvent = OsOpenEvent(OS_EVENT_ALL_ACCESS, "ClearCacheEvent");
    if (!life.clearCacheEvent) life.clearCacheEvent = OsCreateEvent(true, false, "ClearCacheEvent");
    if (!life.clearCacheEvent) return false;

    return StartWorker();
}

void ReleaseStringSettings()
{
    WorkerState &worker = Worker();
    LockedSettings settings;
    ReleaseStringSetting(&worker.extraArgument);
    ReleaseStringSetting(&worker.proxyExePath);
    ReleaseStringSetting(&worker.proxyDirectory);
    ReleaseStringSetting(&settings->parentHost);
    ReleaseStringSetting(&worker.parentIp);
    ReleaseStringSetting(&settings->screenName);
    ReleaseStringSetting(&settings->clientIp);
    ReleaseStringSetting(&worker.clientCookie);
}

void ReleaseWorkerResources()
{
    StopProxy();
    // The worker's last owner check is done: its kept socket goes with it.
    OsForgetListenerMemo(&Worker().controlPortOwner);
    // The queue's semaphore and mutex stay open until teardown: a host thread
    // may be inside EnqueueJob right now. The drain marks the queue closed.
    if (g_state.queue.jobQueueMutex) FlushJobQueue();
    CloseAndClear(&g_state.lifecycle.clearCacheEvent);
    // Last: the worker's waits are over (its watcher thread goes with this).
    OsReleaseWaitState();
}

bool TeardownLibrary()
{
    LifecycleState &life = g_state.lifecycle;
    // The monitor timer is the worker's: it is closed once the worker has
    // ended. It cannot delay the end, which comes first in the worker's wait.
    OsCancelWaitableTimer(life.saveTimer);
    CancelDumpTimer();

    if (life.workerThread) {
        OsSetEvent(life.shutdownEvent);
        OsWaitForSingleObject(life.workerThread, OS_INFINITE);
        // Joined here, before anything the worker wrote is read.
        CloseAndClear(&life.workerThread);
    }

    CloseAndClear(&life.saveTimer);
    CloseDumpTimer();
    CancelAndClose(&Worker().monitorTimer);

    ReleaseWorkerResources();
    CloseJobQueueHandles();

    CloseAndClear(&life.shutdownEvent);

    ReleaseStringSettings();
    // The host may unload its callbacks once uninitialised.
    ClearStatsSubscribers();

    if (life.instanceMutex) {
        OsReleaseMutex(life.instanceMutex);
        CloseAndClear(&life.instanceMutex);
    }
    return true;
}

extern "C" PXResult RAZOVA_CALL PXInitialize(int32_t isPrimary)
{
    LifecycleState &life = g_state.lifecycle;
    life.isPrimary = isPrimary;
    if (life.initCount != 0) return PXR_OK;
    if (!CreateLibraryResources(isPrimary)) {
        TeardownLibrary();
        return PXR_FAILED;
    }
    life.initCount = 1;
    life.initialized = 1;
    return PXR_OK;
}

extern "C" PXResult RAZOVA_CALL PXUninitialize(void)
{
    // From a callback the teardown would wait for the worker to end while
    // running on it, for ever: refused, nothing torn down or counted.
    if (OnWorkerThread()) return PXR_FAILED;
    LifecycleState &life = g_state.lifecycle;
    int32_t was = life.initCount;
    // Never below 0: a later PXInitialize must create everything again.
    if (life.initCount > 0) --life.initCount;
    if (was == 1) {
        TeardownLibrary();
        life.initialized = 0;
    }
    return PXR_OK;
}

extern "C" PXResult RAZOVA_CALL PXIsInitialized(void)
{
    return g_state.lifecycle.initialized ? PXR_OK : PXR_NOT_INITIALIZED;
}
