// Initialisation and teardown: every system object is created in one fixed
// order and released in another.
#include "core/state.h"
#include "jobs/job.h"
#include "jobs/worker.h"
#include "proxy/exit_request.h"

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
    g_state.workerThread = OsCreateThread(WorkerMain, nullptr);
    return g_state.workerThread != nullptr;
}

bool CreateLibraryResources(int32_t isPrimary)
{
    if (!StartWinsock()) return false;

    if (isPrimary) {
        bool existed = false;
        g_state.instanceMutex = OsCreateMutex(true, "Sarvendo", &existed);
        if (!g_state.instanceMutex) return false;
        if (existed) {
            // Not made the owner by the creation: take it only if no live
            // primary instance holds it.
            uint32_t rc = OsWaitForSingleObject(g_state.instanceMutex, 0);
            if (rc != OS_WAIT_OBJECT_0 && rc != OS_WAIT_ABANDONED_0) {
                CloseAndClear(&g_state.instanceMutex);
                return false;
            }
        }
    }

    CloseAndClear(&g_state.jobSemaphore);
    g_state.jobSemaphore = OsCreateSemaphore(0, 100);
    if (!g_state.jobSemaphore) return false;

    CancelAndClose(&g_state.saveTimer);
    g_state.saveTimer = OsCreateWaitableTimer();
    if (!g_state.saveTimer) return false;
    if (!OsSetWaitableTimer(g_state.saveTimer, SAVE_DUE_TIME, SAVE_PERIOD_MS)) return false;

    CancelAndClose(&g_state.dumpTimer);
    g_state.dumpTimer = OsCreateWaitableTimer();
    if (!g_state.dumpTimer) return false;

    CloseAndClear(&g_state.shutdownEvent);
    g_state.shutdownEvent = OsCreateEvent(true, false, nullptr);
    if (!g_state.shutdownEvent) return false;

    g_state.clearCacheEvent = OsOpenEvent(OS_EVENT_ALL_ACCESS, "ClearCacheEvent");
    if (!g_state.clearCacheEvent) g_state.clearCacheEvent = OsCreateEvent(true, false, "ClearCacheEvent");
    if (!g_state.clearCacheEvent) return false;

    return StartWorker();
}

void ReleaseStringSettings()
{
    ReleaseStringSetting(&g_state.extraArgument);
    ReleaseStringSetting(&g_state.proxyExePath);
    ReleaseStringSetting(&g_state.proxyDirectory);
    ReleaseStringSetting(&g_state.parentHost);
    ReleaseStringSetting(&g_state.parentIp);
    ReleaseStringSetting(&g_state.screenName);
    ReleaseStringSetting(&g_state.clientIp);
    ReleaseStringSetting(&g_state.clientCookie);
}

void ReleaseWorkerResources()
{
    StopProxy();
    // The queue's semaphore and mutex stay open until teardown: a host thread
    // may be inside EnqueueJob right now. The drain marks the queue closed.
    if (g_state.jobQueueMutex) FlushJobQueue();
    CloseAndClear(&g_state.clearCacheEvent);
}

bool TeardownLibrary()
{
    OsCancelWaitableTimer(g_state.saveTimer);
    OsCancelWaitableTimer(g_state.dumpTimer);
    OsCancelWaitableTimer(g_state.monitorTimer);

    if (g_state.workerThread) {
        OsSetEvent(g_state.shutdownEvent);
        OsWaitForSingleObject(g_state.workerThread, OS_INFINITE);
    }

    CloseAndClear(&g_state.saveTimer);
    CloseAndClear(&g_state.dumpTimer);
    CloseAndClear(&g_state.monitorTimer);

    ReleaseWorkerResources();
    CloseJobQueueHandles();

    CloseAndClear(&g_state.shutdownEvent);
    CloseAndClear(&g_state.workerThread);

    ReleaseStringSettings();

    if (g_state.instanceMutex) {
        OsReleaseMutex(g_state.instanceMutex);
        CloseAndClear(&g_state.instanceMutex);
    }
    return true;
}

extern "C" PXResult RAZOVA_CALL PXInitialize(int32_t isPrimary)
{
    g_state.isPrimary = isPrimary;
    if (g_state.initCount != 0) return PXR_OK;
    if (!CreateLibraryResources(isPrimary)) {
        TeardownLibrary();
        return PXR_FAILED;
    }
    g_state.initCount = 1;
    g_state.initialized = 1;
    return PXR_OK;
}

extern "C" PXResult RAZOVA_CALL PXUninitialize(void)
{
    int32_t was = g_state.initCount;
    // Never below 0: a later PXInitialize must create everything again.
    if (g_state.initCount > 0) --g_state.initCount;
    if (was == 1) {
        TeardownLibrary();
        g_state.initialized = 0;
    }
    return PXR_OK;
}

extern "C" PXResult RAZOVA_CALL PXIsInitialized(void)
{
    return g_state.initialized ? PXR_OK : PXR_NOT_INITIALIZED;
}
