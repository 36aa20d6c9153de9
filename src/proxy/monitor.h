// The health monitor: heartbeats and the proxy's end while it is on, the
// restarts they lead to, and giving up on a proxy that keeps failing.
#pragma once

#include <cstdint>

#include "jobs/worker.h"

// Stops the proxy (ending it by force if it hangs) and starts it again,
// unless it has failed too often soon after its starts. 1 after a restart
// (made or tried), 0 after giving up.
int32_t RestartProxy();
// 1 when the last successful start lies at most restartWindowSeconds back.
int32_t WithinRestartWindow();
// Cancels, closes and forgets the monitor timer, if any: monitoring is off.
void CloseMonitorTimer();

// A heartbeat tick and the proxy's end while monitoring is on: non-zero to
// go on monitoring, 0 to give up.
int32_t HandleMonitorTick();
int32_t HandleProxyExit();
// Their members of the worker's wait set: the monitor timer while it is
// held, and the proxy's process while both are. Giving up closes the timer
// and forgets the process, then ends the worker.
extern const WaitSource MONITOR_TIMER_WAIT_SOURCE;
extern const WaitSource PROXY_EXIT_WAIT_SOURCE;
