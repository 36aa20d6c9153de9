// The health monitor: heartbeats and the proxy's end while it is on, the
// restarts they lead to, and giving up on a proxy that keeps failing.
#pragma once

#include <cstdint>

// Stops the proxy (ending it by force if it hangs) and starts it again,
// unless it has failed too often soon after its starts. 1 after a restart
// (made or tried), 0 after giving up.
int32_t RestartProxy();
// 1 when the last successful start lies at most restartWindowSeconds back.
int32_t WithinRestartWindow();
// Cancels, closes and forgets the monitor timer, if any: monitoring is off.
void CloseMonitorTimer();
