// The library asks the proxy to end: it sets the event the proxy holds,
// waits a bounded time and forgets the process either way. Only a restart,
// replacing a hung proxy, ends one by force.
#include "proxy/exit_request.h"

#include <cstdio>

#include "core/state.h"

std::atomic<uint32_t> g_proxyStopWaitMs{5000};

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

namespace {

// Asks the proxy to exit and waits for it; then, when endIfHung, ends one
// that did not exit in time and waits for its end. The handle is dropped
// either way.
void StopProxyWithin(bool endIfHung)
{
    SignalProxyExit();
    WorkerState &worker = Worker();
    if (worker.proxyProcess && OsWaitForSingleObject(worker.proxyProcess, g_proxyStopWaitMs) == OS_WAIT_TIMEOUT &&
        endIfHung && OsTerminateProcess(worker.proxyProcess))
        OsWaitForSingleObject(worker.proxyProcess, g_proxyStopWaitMs);
    OsCloseHandle(worker.proxyProcess);
    worker.proxyProcess = nullptr;
}

}  // namespace

void StopProxy() { StopProxyWithin(false); }

void StopOrEndProxy() { StopProxyWithin(true); }
