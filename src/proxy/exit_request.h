// Asking the proxy to end: through the named event it holds while it runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "contract/exit_event.h"

// How long a stop waits for the proxy to end: 5000 ms; tests shorten it to
// see a proxy outlive the wait.
extern std::atomic<uint32_t> g_proxyStopWaitMs;

void SignalProxyExit();
// Asks the proxy to exit, waits up to g_proxyStopWaitMs and forgets it, ended
// or not.
void StopProxy();
// The same, but a proxy that did not exit in time is ended by force and
// awaited: a hung proxy still holds the control port, on which its
// replacement could not listen. Every restart uses it (StartPX stops so).
void StopOrEndProxy();
