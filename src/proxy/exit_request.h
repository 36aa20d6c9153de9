// Asking the proxy to end: through the named event it holds while it runs.
#pragma once

#include "contract/exit_event.h"

void SignalProxyExit();
void StopProxy();
