// The one thread that does all of the library's work.
#include "jobs/worker.h"

#include "core/state.h"
#include "jobs/handlers.h"
#include "proxy/exit_request.h"

uint32_t g_workerIdleWaitMs = 5000;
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
    add(g_state.shutdownEvent, W_SHUTDOWN);
    add(g_state.jobSemaphore, W_JOBS);
    add(g_state.saveTimer, W_SAVE);
    add(g_state.dumpTimer, W_DUMP);
    // A non-primary instance leaves the event to the primary one, which
    // resets it; waiting on it here would wake us for nothing, again and again.
    if (g_state.isPrimary) add(g_state.clearCacheEvent, W_CLEAR_CACHE);
    if (g_state.monitorTimer) {
        add(g_state.monitorTimer, W_MONITOR);
        if (g_state.proxyProcess) add(g_state.proxyProcess, W_PROXY);
    }
    return n;
}

// The health monitor has given up: remove it, drain and end.
void GiveUp()
{
    OsCancelWaitableTimer(g_state.monitorTimer);
    OsCloseHandle(g_state.monitorTimer);
    g_state.monitorTimer = nullptr;
    OsCloseHandle(OsExchangeHandle(&g_state.proxyProcess, nullptr));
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

uint32_t WorkerMain(void *)
{
    for (;;) {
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
            return 0;
        }
        switch (roles[rc - OS_WAIT_OBJECT_0]) {
        case W_SHUTDOWN:
            ReleaseWorkerResources();
            return 0;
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
            OsResetEvent(g_state.clearCacheEvent);
            QueueClearCacheJob();
            break;
        case W_MONITOR:
            if (!HandleMonitorTick()) {
                GiveUp();
                return 0;
            }
            break;
        case W_PROXY:
            DebugLog("PX Crashed!\n");
            if (!HandleProxyExit()) {
                GiveUp();
                return 0;
            }
            break;
        }
    }
}
