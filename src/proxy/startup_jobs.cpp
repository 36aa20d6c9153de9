// The startup, initialisation and shutdown jobs.
#include "cache/cache_policy.h"
#include "jobs/handlers.h"
#include "jobs/job.h"
#include "proxy/exit_request.h"
#include "proxy/launch.h"
#include "proxy/monitor.h"
#include "stats/settings_file.h"

// Handlers that start the proxy, load its stored settings and shut it down. Each works from the
// job's payload and hands the job back as its last step, with the outcome.
void ProcessPXStartup(Job *job)
{
    const StartupPayload &p = job->payload.startup;
    ResultCode result = ProcessStartup(p.extraArgument, p.proxyExePath, p.proxyDirectory, p.port);
    FinishAsyncJob(job, result, Worker().controlPort);
}

void ProcessPXStartupSync(Job *job)
{
    StartupPayload &p = job->payload.startup;
    ResultCode result = ProcessStartup(p.extraArgument, p.proxyExePath, p.proxyDirectory, p.port);
    // The export hands the port to its caller after a completed wait.
    if (result == PXR_OK) p.port = static_cast<uint16_t>(Worker().controlPort);
    CompleteSyncJob(job, result);
}

void ProcessPXInitSync(Job *job)
{
    const StartupPayload &p = job->payload.startup;
    int32_t size = 0;
    GetCacheFileSizeMB(p.proxyDirectory, &size);
    // Only a fallback for a cache file size of 0; a stored 20 MB, below the minimum of 32, leaves
    // size at 0.
    if (size == 0) ReadCacheSizeFromFile(p.proxyDirectory, &size);
    ResultCode result = PXR_FAILED;
    WorkerState &worker = Worker();
    if (StoreStringSetting(&worker.extraArgument, p.extraArgument) &&
        StoreStringSetting(&worker.proxyExePath, p.proxyExePath) &&
        StoreStringSetting(&worker.proxyDirectory, p.proxyDirectory)) {
        // Must precede the load, which copies this size into a fresh record when the file holds
        // none.
        LockedSettings()->cacheSizeMB = size;
        result = LoadSettingsFromFile();
    }
    CompleteSyncJob(job, result);
}

void ProcessPXShutdown(Job *job)
{
    StopProxy();
    // Without this timer the proxy's process is no longer watched, so its end triggers no restart.
    CloseMonitorTimer();
    CancelDumpTimer();
    if (g_state.lifecycle.saveTimer) OsCancelWaitableTimer(g_state.lifecycle.saveTimer);
    // A failed save does not change the job's PXR_OK.
    SaveCountersToFile();
    FinishAsyncJob(job, PXR_OK, 0);
}
