// The startup, initialisation and shutdown jobs.
#include "cache/cache_policy.h"
#include "jobs/handlers.h"
#include "jobs/job.h"
#include "proxy/exit_request.h"
#include "proxy/launch.h"
#include "stats/settings_file.h"

void ProcessPXStartup(Job *job)
{
    const StartupPayload &p = job->payload.startup;
    ResultCode result = ProcessStartup(p.extraArgument, p.proxyExePath, p.proxyDirectory, p.port);
    FinishAsyncJob(job, result, g_state.controlPort);
}

void ProcessPXStartupSync(Job *job)
{
    StartupPayload &p = job->payload.startup;
    ResultCode result = ProcessStartup(p.extraArgument, p.proxyExePath, p.proxyDirectory, p.port);
    // The export hands the port to its caller after a completed wait.
    if (result == PXR_OK) p.port = static_cast<uint16_t>(g_state.controlPort);
    CompleteSyncJob(job, result);
}

void ProcessPXInitSync(Job *job)
{
    const StartupPayload &p = job->payload.startup;
    int32_t size = 0;
    GetCacheFileSizeMB(p.proxyDirectory, &size);
    if (size == 0) ReadCacheSizeFromFile(p.proxyDirectory, &size);
    ResultCode result = PXR_FAILED;
    if (StoreStringSetting(&g_state.extraArgument, p.extraArgument) &&
        StoreStringSetting(&g_state.proxyExePath, p.proxyExePath) &&
        StoreStringSetting(&g_state.proxyDirectory, p.proxyDirectory)) {
        {
            std::lock_guard<std::mutex> guard(g_settingsLock);
            g_state.cacheSizeMB = size;
        }
        result = LoadSettingsFromFile();
    }
    CompleteSyncJob(job, result);
}

void ProcessPXShutdown(Job *job)
{
    StopProxy();
    if (g_state.monitorTimer) {
        OsCancelWaitableTimer(g_state.monitorTimer);
        OsCloseHandle(g_state.monitorTimer);
        g_state.monitorTimer = nullptr;
    }
    if (g_state.dumpTimer) OsCancelWaitableTimer(g_state.dumpTimer);
    if (g_state.saveTimer) OsCancelWaitableTimer(g_state.saveTimer);
    SaveCountersToFile();
    FinishAsyncJob(job, PXR_OK, 0);
}
