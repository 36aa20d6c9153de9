// The cache jobs: the size queries, a size change, and clearing the cache,
// here or through the primary instance.
#include "cache/cache_jobs.h"

#include <cstring>

#include "cache/cache_policy.h"
#include "jobs/handlers.h"
#include "jobs/job.h"
#include "proxy/launch.h"
#include "stats/settings_file.h"

namespace {

// Starts the proxy again from the settings as they are now (StartPX ends
// the running one first, by force when it hangs); true once the new one is
// up, not merely started.
bool RestartProxy() { return StartPX() == 0 && ProxyIsUp(); }

void FinishCleared(Job *job)
{
    Worker().clearCacheOnStart = 0;
    FinishAsyncJob(job, PXR_OK, 0);
}

}  // namespace

bool GetProxyExeName(char *name)
{
    const WorkerState &worker = Worker();
    return name && worker.proxyExePath && OsProcessListName(worker.proxyExePath, name, OS_PATH_BUFFER);
}

bool IsProxyExeRunning()
{
    char name[OS_PATH_BUFFER];
    return GetProxyExeName(name) && OsExecutableRuns(name);
}

int32_t WipeCacheFile(const char *directory)
{
    char path[OS_PATH_BUFFER];
    if (!CachePathOf(directory, path)) return 1;
    // No sharing: a proxy that still runs holds the file, and the wipe must
    // never write under it. Never through a link either: a link is not the
    // cache, and its target could be any file of the user's.
    OsHandle file = OsCreateFile(path, OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_EXISTING,
                                 OS_FILE_FLAG_WRITE_THROUGH | OS_FILE_FLAG_NO_LINK);
    if (!file) {
        // Only a file that is not there is cleared already; held by another
        // process, a link or out of reach, it keeps its entries.
        return OsGetLastError() == OS_ERROR_FILE_NOT_FOUND ? 0 : 1;
    }
    uint64_t bytes = 0;
    if (!OsGetFileSize(file, &bytes)) {
        OsCloseHandle(file);
        return 1;
    }
    uint64_t mb = bytes >> 20;
    uint64_t blocks = 2 * (mb / 100) + 2;
    static const char zeros[WIPE_BLOCK_BYTES] = {};
    for (uint64_t i = 0; i < blocks; ++i) {
        uint32_t written = 0;
        if (!OsWriteFile(file, zeros, WIPE_BLOCK_BYTES, &written) || written != WIPE_BLOCK_BYTES) {
            OsCloseHandle(file);
            return 1;
        }
    }
    // Zeros that may not have reached the disk are no wipe.
    bool flushed = OsFlushFileBuffers(file);
    OsCloseHandle(file);
    return flushed ? 0 : 1;
}

void ProcessPXGetMaxCacheSize(Job *job)
{
    DirectoryPayload &p = job->payload.directory;
    CompleteSyncJob(job, ComputeMaxCacheSize(p.directory, &p.value));
}

void ProcessPXGetCacheSize(Job *job)
{
    job->payload.value.value = LockedSettings()->cacheSizeMB;
    CompleteSyncJob(job, PXR_OK);
}

void ProcessPXGetDefaultCacheSize(Job *job)
{
    // The export copies the value into the host's unsigned variable.
    DirectoryPayload &p = job->payload.directory;
    p.value = 0;
    ComputeDefaultCacheSize(p.directory, &p.value);
    CompleteSyncJob(job, PXR_OK);
}

void ProcessPXSetCacheSize(Job *job)
{
    DirectoryPayload &p = job->payload.directory;
    uint32_t asked = static_cast<uint32_t>(p.value);  // a negative request is too large
    if (asked < static_cast<uint32_t>(MIN_SET_CACHE_MB)) return FinishAsyncJob(job, PXR_CACHE_TOO_SMALL, 0);
    if (asked > static_cast<uint32_t>(MAX_SET_CACHE_MB)) return FinishAsyncJob(job, PXR_FAILED, 0);
    int32_t inForce = LockedSettings()->cacheSizeMB;
    if (asked == static_cast<uint32_t>(inForce)) return FinishAsyncJob(job, PXR_OK, inForce);

    int32_t maximum = 0;
    ComputeMaxCacheSize(p.directory, &maximum);
    int32_t size = static_cast<uint32_t>(maximum) < asked ? maximum : static_cast<int32_t>(asked);
    // A request above the maximum comes down to it: when that is the size in
    // force already, the proxy has nothing new to learn.
    if (size == inForce) return FinishAsyncJob(job, PXR_OK, inForce);

    LockedSettings()->cacheSizeMB = size;
    UpdateSettingInFile(SETTING_CACHE_SIZE, size);
    // The proxy takes its size only from its command line.
    if (Worker().proxyProcess && !RestartProxy()) return FinishAsyncJob(job, PXR_FAILED, 0);
    FinishAsyncJob(job, PXR_OK, size);
}

void ProcessPXCacheClear(Job *job)
{
    WorkerState &worker = Worker();
    // The next start passes the clear switch while this is set.
    worker.clearCacheOnStart = 1;
    // The host that runs the proxy restarts it, primary or not.
    if (worker.proxyProcess) {
        if (RestartProxy()) return FinishCleared(job);
        // Kept: the next start that succeeds still clears the cache (a
        // proxy that started but did not come up may not have cleared).
        worker.clearCacheOnStart = 1;
        DebugLog("ProcessPXCacheClear: Could not restartPX\n");
        return FinishAsyncJob(job, PXR_FAILED, 0);
    }
    // Another host's proxy: the primary instance's worker clears it, as only
    // it may restart that proxy. Without a primary nobody would serve the
    // request, so the wipe runs (and fails while a proxy holds the file).
    if (!g_state.lifecycle.isPrimary && OsNamedMutexExists(INSTANCE_MUTEX_NAME) && IsProxyExeRunning()) {
        OsSetEvent(g_state.lifecycle.clearCacheEvent);
        return FinishCleared(job);
    }
    if (WipeCacheFile(worker.proxyDirectory) == 0) return FinishCleared(job);
    worker.clearCacheOnStart = 0;
    FinishAsyncJob(job, PXR_FAILED, 0);
}

void QueueClearCacheJob()
{
    Job *job = AllocateJob(JobType::PXCLEARCACHE);
    if (job && !EnqueueJob(job)) ReleaseJob(job);
}

namespace {

// A non-primary instance leaves the event to the primary one, which resets
// it; waiting on it there would wake the worker for nothing, again and again.
OsHandle ClearCacheRequests() { return g_state.lifecycle.isPrimary ? g_state.lifecycle.clearCacheEvent : nullptr; }

WorkerStep ServeClearCacheRequest()
{
    OsResetEvent(g_state.lifecycle.clearCacheEvent);
    QueueClearCacheJob();
    return WorkerStep::GO_ON;
}

}  // namespace

const WaitSource CLEAR_CACHE_WAIT_SOURCE = {ClearCacheRequests, ServeClearCacheRequest};
