// Asking the proxy to end: through the named event it holds while it runs.
#pragma once

#include "contract/exit_event.h"

void SignalProxyExit();
// Asks the proxy to exit, waits up to 5000 ms and forgets it, ended or not.
void StopProxy();
// The same, but a proxy that did not exit in time is ended by force and
// awaited: a hung proxy still holds the control port, on which its
// replacement could not listen. Only the health monitor's restart uses it.
void StopOrEndProxy();
