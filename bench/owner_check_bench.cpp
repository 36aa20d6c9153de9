// What the check of the control port's owner adds to a configure exchange
// with a real pxproxy: the same exchange made bare (create, connect, send,
// one receive, close) and through SendControlRequest, which checks first;
// and the check alone, with and without what the last check learnt.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "contract/exit_event.h"
#include "control/messages.h"
#include "control/transport.h"
#include "core/state.h"

namespace fs = std::filesystem;

namespace {

const uint32_t LOOPBACK = OsParseIPv4("127.0.0.1");

// A pxproxy from the build folder beside this program, on a port of its own,
// in a folder of its own; stopped by its exit event.
struct BenchProxy {
    OsHandle process = nullptr;
    uint32_t pid = 0;
    uint16_t port = 0;
    fs::path dir;

    bool Start()
    {
        char self[OS_PATH_BUFFER];
        if (!OsGetExecutablePath(self, sizeof self)) return false;
        fs::path exe = fs::path(self).parent_path() / "pxproxy";
#ifdef _WIN32
        exe += ".exe";
#endif
        dir = fs::temp_directory_path() / ("razova-owner-bench-" + std::to_string(std::random_device()()));
        std::error_code ec;
        if (!fs::create_directory(dir, ec)) return false;
        // A port the system just handed out, left free again for the proxy.
        OsSocket probe = OsTcpSocket();
        if (probe == OS_INVALID_SOCKET || !OsBind(probe, LOOPBACK, 0)) return false;
        port = OsSocketPort(probe);
        OsCloseSocket(probe);
        const std::string line = " -p" + std::to_string(port);
        process = OsCreateProcess(exe.string().c_str(), line.c_str(), dir.string().c_str(), &pid);
        if (!process) return false;
        char name[EXIT_EVENT_NAME_SIZE];
        FormatExitEventName(pid, name);
        return OsWaitForProcessReady(process, name, 10000) == OS_WAIT_OBJECT_0 &&
               OsWaitForSingleObject(process, 0) == OS_WAIT_TIMEOUT;
    }

    ~BenchProxy()
    {
        if (process) {
            char name[EXIT_EVENT_NAME_SIZE];
            FormatExitEventName(pid, name);
            OsHandle exit = OsOpenEvent(OS_EVENT_MODIFY_STATE, name);
            if (!exit || !OsSetEvent(exit) || OsWaitForSingleObject(process, 10000) != OS_WAIT_OBJECT_0)
                OsTerminateProcess(process);
            OsCloseHandle(exit);
            OsWaitForSingleObject(process, 10000);
            OsCloseHandle(process);
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The library's state as it stands with that proxy running.
bool Believe(const BenchProxy &proxy)
{
    WorkerState &w = Worker();
    w = WorkerState{};
    w.controlPort = proxy.port;
    w.proxyProcessId = proxy.pid;
    return OsSocketStartup(0x0002, nullptr) == 0;
}

// One configure exchange; false unless the proxy accepted it.
bool Exchange(const char *request, bool checked)
{
    OsSocket socket = OS_INVALID_SOCKET;
    const int32_t length = static_cast<int32_t>(std::strlen(request));
    int32_t rc;
    if (checked) {
        rc = SendControlRequest(request, length, &socket);
    } else {
        rc = CreateControlSocket(&socket);
        if (rc == TRANSPORT_OK) rc = ConnectControlSocket(socket);
        if (rc == TRANSPORT_OK) rc = SendAll(request, length, socket);
    }
    char answer[1024];
    if (rc == TRANSPORT_OK) rc = ReceiveControlResponse(answer, sizeof answer - 1, socket, 0);
    CloseControlSocket(socket);
    if (rc < 0) return false;
    answer[rc] = '\0';
    return ParseConfigureResponse(answer, rc) == 0;
}

void ConfigureExchange(benchmark::State &state, bool checked)
{
    BenchProxy proxy;
    if (!proxy.Start() || !Believe(proxy)) {
        state.SkipWithError("pxproxy did not start");
        return;
    }
    char *request = BuildStandardRequest();
    if (!request || !Exchange(request, checked)) {
        state.SkipWithError("the proxy did not accept the exchange");
        ReleaseMessageText(request);
        return;
    }
    for (auto _ : state) {
        if (!Exchange(request, checked)) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    ReleaseMessageText(request);
    Worker() = WorkerState{};
}

void BM_ConfigureExchangeBare(benchmark::State &state) { ConfigureExchange(state, false); }
void BM_ConfigureExchangeChecked(benchmark::State &state) { ConfigureExchange(state, true); }
BENCHMARK(BM_ConfigureExchangeBare)->UseRealTime();
BENCHMARK(BM_ConfigureExchangeChecked)->UseRealTime();

// The check alone; Arg(1) keeps what the last check learnt, Arg(0) starts
// afresh each time and reads every descriptor of the proxy.
void BM_ControlPortOwnerCheck(benchmark::State &state)
{
    BenchProxy proxy;
    if (!proxy.Start()) {
        state.SkipWithError("pxproxy did not start");
        return;
    }
    OsListenerMemo memo;
    for (auto _ : state) {
        if (state.range(0) == 0) OsForgetListenerMemo(&memo);
        if (OsTcpListenerOwnedBy(proxy.port, proxy.pid, &memo) != OS_LISTENER_OWNED) {
            state.SkipWithError("the proxy's listener was not found as its own");
            break;
        }
    }
    OsForgetListenerMemo(&memo);
}
BENCHMARK(BM_ControlPortOwnerCheck)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
