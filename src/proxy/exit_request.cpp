// The library never ends the proxy by force: it sets the event the proxy
// holds, waits a bounded time and forgets the process either way.
#include "proxy/exit_request.h"

#include <cstdio>

#include "core/state.h"

namespace {
const uint32_t STOP_WAIT_MS = 5000;
}

void SignalProxyExit()
{
    char name[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(Worker().proxyProcessId, name);
    OsHandle event = OsOpenEvent(OS_EVENT_MODIFY_STATE, name);
    if (!event) return;  // no proxy with that id holds it
    OsSetEvent(event);
    OsCloseHandle(event);
    OsSleep(0);
}

void StopProxy()
{
    SignalProxyExit();
    WorkerState &worker = Worker();
    if (worker.proxyProcess) OsWaitForSingleObject(worker.proxyProcess, STOP_WAIT_MS);
    OsCloseHandle(worker.proxyProcess);
    worker.proxyProcess = nullptr;
}
