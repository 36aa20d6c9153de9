// The proxy's control port, its command line and its start.
#include "proxy/launch.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/cache_policy.h"
#include "proxy/exit_request.h"
#include "stats/settings_file.h"

namespace {

const uint32_t READY_WAIT_MS = 5000;

// A cursor over the command-line buffer that stops writing once full.
struct LineWriter {
    char *out;
    size_t size;
    size_t length;
    bool overflow;
};

void Append(LineWriter *w, const char *text)
{
    size_t n = std::strlen(text);
    if (w->overflow || w->length + n >= w->size) {
        w->overflow = true;
        return;
    }
    std::memcpy(w->out + w->length, text, n + 1);
    w->length += n;
}

void AppendNumber(LineWriter *w, const char *format, long long value)
{
    char piece[64];
    std::snprintf(piece, sizeof piece, format, value);
    Append(w, piece);
}

void AppendSwitchText(LineWriter *w, const char *switchText, const char *value)
{
    Append(w, switchText);
    if (w->overflow) return;
    size_t before = w->length;
    AppendQuotedText(w->out, w->size, &w->length, value);
    if (w->length == before) w->overflow = true;
}

}  // namespace

void AppendQuotedText(char *out, size_t size, size_t *length, const char *text)
{
    std::string q = "\"";
    size_t slashes = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == '\\') {
            ++slashes;
            continue;
        }
        // Back-slashes escape only when a quote follows them.
        q.append(*p == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += *p;
    }
    q.append(slashes * 2, '\\');
    q += '"';
    if (*length + q.size() >= size) return;  // would not fit: nothing written
    std::memcpy(out + *length, q.c_str(), q.size() + 1);
    *length += q.size();
}

int32_t FindFreePort(uint16_t startPort)
{
    OsSocket s = OsTcpSocket();
    if (s == OS_INVALID_SOCKET) return -1;
    // Closing the probe must release the port at once.
    OsSetLinger(s, true, 0);
    // A port whose last connections are still closing is free for a new
    // listener: count it free here too, as Winsock's bind does anyway.
    OsSetReuseAddress(s);
    for (uint32_t p = startPort; p <= 65535; ++p) {
        if (OsBind(s, OS_INADDR_ANY, static_cast<uint16_t>(p))) {
            OsCloseSocket(s);
            return static_cast<int32_t>(p);
        }
        switch (OsSocketError()) {
        case OS_WSANOTINITIALISED:
        case OS_WSAENETDOWN:
        case OS_WSAEADDRNOTAVAIL:
        case OS_WSAEFAULT:
        case OS_WSAENOTSOCK: OsCloseSocket(s); return -1;
        default: break;  // in use or refused: try the next one
        }
    }
    OsCloseSocket(s);
    return -1;
}

bool BuildProxyCommandLine(char *buffer, size_t size, bool forLog)
{
    if (size == 0) return false;
    buffer[0] = '\0';
    LineWriter w{buffer, size, 0, false};
    WorkerState &worker = Worker();
    LockedSettings settings;
    AppendNumber(&w, " -p%lld", worker.controlPort);
    if (settings->cacheSizeMB != 0) AppendNumber(&w, " -S%lld", settings->cacheSizeMB);
    if (worker.clearCacheOnStart != 0) Append(&w, " -K");
    if (worker.parentIp) AppendSwitchText(&w, " -P", worker.parentIp);
    if (settings->screenName) AppendSwitchText(&w, " -u", settings->screenName);
    if (settings->parentCompressedPort != -1) AppendNumber(&w, " -d%lld", settings->parentCompressedPort);
    if (settings->parentUncompressedPort != -1) AppendNumber(&w, " -D%lld", settings->parentUncompressedPort);
    if (worker.sslParentPort != -1) AppendNumber(&w, " -s443 -l%lld", worker.sslParentPort);
    if (worker.extraArgument) AppendSwitchText(&w, " -G", worker.extraArgument);
    if (settings->clientIp) AppendSwitchText(&w, " -A", settings->clientIp);
    if (worker.clientCookie && forLog) Append(&w, (" -a" + SecretForLog(std::strlen(worker.clientCookie))).c_str());
    else if (worker.clientCookie) AppendSwitchText(&w, " -a", worker.clientCookie);
    if (worker.ppFlag != 0) Append(&w, " -x 1");
    AppendNumber(&w, " -c%lld", settings->compression);
    Append(&w, " -Z ");
    AppendNumber(&w, " -H%lld", OsGetCurrentProcessId());
    if (w.overflow) buffer[0] = '\0';
    return !w.overflow;
}

int32_t StartPX()
{
    // A hung proxy is ended: it would keep the control port from its
    // replacement.
    StopOrEndProxy();
    WorkerState &worker = Worker();

    static char line[PROXY_COMMAND_LINE_SIZE], shown[PROXY_COMMAND_LINE_SIZE];  // the worker's alone
    if (!BuildProxyCommandLine(line, sizeof line)) return -1;
    BuildProxyCommandLine(shown, sizeof shown, true);
    std::string text = std::string("StartPX: command line params:") + shown;
    DebugLog(text.c_str());

    // A group of its own: a Ctrl+C meant for the host must not end the
    // proxy, which ends with the host through its exit event and its watch
    // on the host's process (-H).
    uint32_t pid = 0;
    OsHandle process =
        OsCreateProcess(worker.proxyExePath, line, worker.proxyDirectory, &pid, OS_CREATE_NEW_PROCESS_GROUP);
    if (!process) {
        char message[512];
        OsFormatErrorMessage(OsGetLastError(), message, sizeof message);
        std::string m = std::string(message) + "\n";
        DebugLog(m.c_str());
        return -1;
    }
    OsCloseHandle(worker.proxyProcess);
    worker.proxyProcess = process;
    worker.proxyProcessId = pid;

    char exitEvent[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(pid, exitEvent);
    OsWaitForProcessReady(process, exitEvent, READY_WAIT_MS);

    worker.clearCacheOnStart = 0;
    worker.lastStartTime = OsGetMonotonicTime();
    return 0;
}

bool ProxyIsUp()
{
    const WorkerState &worker = Worker();
    if (!worker.proxyProcess || OsWaitForSingleObject(worker.proxyProcess, 0) != OS_WAIT_TIMEOUT) return false;
    char exitEvent[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(worker.proxyProcessId, exitEvent);
    OsHandle event = OsOpenEvent(OS_EVENT_MODIFY_STATE, exitEvent);
    OsCloseHandle(event);
    return event != nullptr;
}

ResultCode ProcessStartup(const char *extraArgument, const char *proxyExePath, const char *proxyDirectory,
                          uint16_t startPort)
{
    // An empty directory would start the proxy in the host's own current
    // directory, with its cache file there; the settings and cache paths
    // refuse it too. Nothing changes.
    if (!proxyDirectory || proxyDirectory[0] == '\0') return PXR_FAILED;

    WorkerState &worker = Worker();
    // 1. The texts, cut to 1023 characters.
    if (!StoreStringSetting(&worker.extraArgument, extraArgument) ||
        !StoreStringSetting(&worker.proxyExePath, proxyExePath) ||
        !StoreStringSetting(&worker.proxyDirectory, proxyDirectory))
        return PXR_FAILED;

    // 2. A proxy of ours still holds its exit event: it runs.
    char exitEvent[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(worker.proxyProcessId, exitEvent);
    if (OsHandle running = OsOpenEvent(OS_EVENT_MODIFY_STATE, exitEvent)) {
        OsCloseHandle(running);
        return PXR_OK;
    }

    // 3, 4. The control port.
    int32_t port = FindFreePort(startPort == 0 ? DEFAULT_CONTROL_PORT : startPort);
    if (port == -1) {
        worker.controlPort = 0;
        return PXR_NO_PORT;
    }
    worker.controlPort = port;

    // 5. The cache size.
    int32_t size = LockedSettings()->cacheSizeMB;
    if (size != 0) {
        int32_t checked = size;  // the check clears its argument on refusal
        if (CheckCacheSizeAgainstDisk(worker.proxyDirectory, &checked) != PXR_OK) return PXR_DISK_TOO_SMALL;
    } else {
        if (ReadCacheSizeFromFile(worker.proxyDirectory, &size) != PXR_OK || size == 0)
            ComputeStartupCacheSize(worker.proxyDirectory, &size);
        LockedSettings()->cacheSizeMB = size;
    }

    // 6. The process.
    if (StartPX() == -1) return PXR_FAILED;

    // 7, 8. The settings; there is nothing to map.
    LoadSettingsFromFile();

    DebugLog("ProcessStartup: Success\n");
    return PXR_OK;
}
