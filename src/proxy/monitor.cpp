// The health monitor. Everything here runs on the worker thread, which also
// calls the host's monitor callback.
#include "proxy/monitor.h"

#include "control/messages.h"
#include "jobs/handlers.h"
#include "jobs/job.h"
#include "proxy/exit_request.h"
#include "proxy/launch.h"
#include "stats/settings_file.h"

namespace {

const int32_t DEFAULT_RESTART_LIMIT = 5;
const int32_t DEFAULT_RESTART_WINDOW_SECONDS = 60;
const int32_t DEFAULT_HEARTBEAT_INTERVAL_SECONDS = 30;
const int32_t DEFAULT_HEARTBEAT_FAILURE_LIMIT = 2;
const int32_t DEFAULT_RESPONSE_TIMEOUT_SECONDS = 4;

const int32_t FAULT = 1, RECOVERY = 0;

void RaiseMonitorEvent(int32_t kind, int32_t code)
{
    if (MonitorCallback callback = Worker().monitorCallback) callback(kind, code);
}

// Arms the timer to fire one interval from now and then every interval.
bool ArmMonitorTimer(OsHandle timer, int32_t intervalSeconds)
{
    // In 64 bits: a period that does not fit the timer's 32-bit
    // milliseconds is refused like a negative one, not cut to another.
    const int64_t periodMs = static_cast<int64_t>(intervalSeconds) * 1000;
    if (periodMs < 0 || periodMs > INT32_MAX) return false;
    const int64_t dueTime = -static_cast<int64_t>(intervalSeconds) * 10000000;
    return OsSetWaitableTimer(timer, dueTime, static_cast<int32_t>(periodMs));
}

}  // namespace

void CloseMonitorTimer()
{
    WorkerState &worker = Worker();
    if (!worker.monitorTimer) return;
    OsCancelWaitableTimer(worker.monitorTimer);
    OsCloseHandle(worker.monitorTimer);
    worker.monitorTimer = nullptr;
}

void ProcessPXMonitorConfig(Job *job)
{
    const MonitorConfigPayload &p = job->payload.monitorConfig;
    WorkerState &worker = Worker();
    worker.restartLimit = p.restartLimit != 0 ? p.restartLimit : DEFAULT_RESTART_LIMIT;
    worker.restartWindowSeconds = p.restartWindowSeconds != 0 ? p.restartWindowSeconds : DEFAULT_RESTART_WINDOW_SECONDS;
    worker.heartbeatIntervalSeconds =
        p.heartbeatIntervalSeconds != 0 ? p.heartbeatIntervalSeconds : DEFAULT_HEARTBEAT_INTERVAL_SECONDS;
    // 0 is a limit of its own here: misses are counted but never restart.
    worker.heartbeatFailureLimit =
        p.heartbeatFailureLimit != -1 ? p.heartbeatFailureLimit : DEFAULT_HEARTBEAT_FAILURE_LIMIT;
    worker.responseTimeoutSeconds =
        p.responseTimeoutSeconds != 0 ? p.responseTimeoutSeconds : DEFAULT_RESPONSE_TIMEOUT_SECONDS;
    FinishAsyncJob(job, PXR_OK, 0);
}

void ProcessPXMonitorStart(Job *job)
{
    WorkerState &worker = Worker();
    worker.monitorCallback = job->payload.monitorStart.monitorCallback;
    CloseMonitorTimer();
    worker.monitorTimer = OsCreateWaitableTimer();
    // A failed start reports only through the monitor event. An unarmed
    // timer is kept: it never fires, but the proxy's end is still watched.
    if (!worker.monitorTimer || !ArmMonitorTimer(worker.monitorTimer, worker.heartbeatIntervalSeconds)) {
        RaiseMonitorEvent(FAULT, PXM_MONITOR_FAILED);
        ReleaseJob(job);
        return;
    }
    FinishAsyncJob(job, PXR_OK, 0);
}

void ProcessPXMonitorShutdown(Job *job)
{
    SaveCountersToFile();
    CloseMonitorTimer();
    FinishAsyncJob(job, PXR_OK, 0);
}

int32_t HandleMonitorTick()
{
    if (SendHeartbeat() >= 0) return 1;  // answered: no count changes
    WorkerState &worker = Worker();
    ++worker.heartbeatFailureCount;
    RaiseMonitorEvent(FAULT, PXM_HEARTBEAT_MISSED);
    if (++worker.heartbeatMissCount != worker.heartbeatFailureLimit) return 1;
    RaiseMonitorEvent(FAULT, PXM_PROXY_FAILED);
    return RestartProxy();
}

int32_t HandleProxyExit()
{
    RaiseMonitorEvent(FAULT, PXM_PROXY_EXITED);
    RaiseMonitorEvent(FAULT, PXM_PROXY_FAILED);
    return RestartProxy();
}

int32_t RestartProxy()
{
    StopOrEndProxy();
    WorkerState &worker = Worker();
    if (WithinRestartWindow()) {
        if (++worker.rapidRestartCount > worker.restartLimit) {
            RaiseMonitorEvent(FAULT, PXM_RESTART_LIMIT);
            worker.rapidRestartCount = 0;
            worker.heartbeatMissCount = 0;
            return 0;
        }
    } else {
        worker.rapidRestartCount = 0;
    }
    // Misses are counted afresh for the new proxy, so that it too is
    // replaced when it hangs; after a failed start the next misses lead to
    // another try.
    worker.heartbeatMissCount = 0;
    if (StartPX() == 0) {
        RaiseMonitorEvent(RECOVERY, PXM_PROXY_RESTARTED);
        ++worker.restartCount;
    }
    return 1;
}

int32_t WithinRestartWindow()
{
    const WorkerState &worker = Worker();
    if (worker.lastStartTime == 0) return 0;  // never started: nothing to be soon after
    const int64_t elapsed = static_cast<int64_t>(OsGetMonotonicTime() - worker.lastStartTime);
    const int64_t seconds = elapsed / 10 / 1000 / 1000;
    return seconds <= static_cast<int64_t>(worker.restartWindowSeconds) ? 1 : 0;
}

namespace {

// The health monitor has given up: remove it; the worker drains and ends.
WorkerStep GiveUp()
{
    CloseMonitorTimer();
    WorkerState &worker = Worker();
    OsCloseHandle(worker.proxyProcess);
    worker.proxyProcess = nullptr;
    return WorkerStep::END;
}

OsHandle MonitorTimer() { return Worker().monitorTimer; }

// The proxy's end is watched only while monitoring is on.
OsHandle WatchedProxy()
{
    const WorkerState &worker = Worker();
    return worker.monitorTimer ? worker.proxyProcess : nullptr;
}

WorkerStep ServeMonitorTick() { return HandleMonitorTick() ? WorkerStep::GO_ON : GiveUp(); }

WorkerStep ServeProxyExit()
{
    DebugLog("PX Crashed!\n");
    return HandleProxyExit() ? WorkerStep::GO_ON : GiveUp();
}

}  // namespace

const WaitSource MONITOR_TIMER_WAIT_SOURCE = {MonitorTimer, ServeMonitorTick};
const WaitSource PROXY_EXIT_WAIT_SOURCE = {WatchedProxy, ServeProxyExit};
