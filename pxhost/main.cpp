// pxhost: a command-line host that loads the library the way any host does
// (through the loader, by ordinal) and drives a short real session with our
// pxproxy.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/platform.h"
#include "razova/razova_loader.h"

namespace {

namespace fs = std::filesystem;

const char USAGE[] =
    "usage: pxhost demo [--library PATH] [--proxy PATH]\n"
    "       pxhost --help\n"
    "\n"
    "demo  runs a short real session in a temporary directory: initialise the\n"
    "      library as the primary instance, start the PX proxy and wait for its\n"
    "      control port, print the port and the proxy's status text, shut the\n"
    "      proxy down and uninitialise. Unless given, pxproxy is looked for\n"
    "      beside pxhost and the library by its usual name, beside pxhost or\n"
    "      in the library folder of its installation.\n";

OsHandle g_shutdownDone = nullptr;
int32_t g_shutdownResult = -1;

void RAZOVA_CALL ShutdownCallback(int32_t result, int32_t)
{
    g_shutdownResult = result;
    OsSetEvent(g_shutdownDone);
}

std::string ExecutableDirectory()
{
    char self[OS_PATH_BUFFER];
    if (!OsGetExecutablePath(self, sizeof self)) return ".";
    return fs::path(self).parent_path().string();
}

// Asks the proxy for its status text on its control port.
bool ProxyStatus(uint16_t port, std::string *text)
{
    OsSocket s = OsTcpSocket();
    if (s == OS_INVALID_SOCKET) return false;
    bool ok = false;
    const char request[] = "GET http://127.0.0.1/status HTTP/1.0\r\n\r\n";
    if (OsConnect(s, OsParseIPv4("127.0.0.1"), port) &&
        OsSend(s, request, static_cast<int>(sizeof request - 1)) == static_cast<int>(sizeof request - 1)) {
        char buffer[4096];
        for (;;) {
            if (OsWaitReadable(s, 4000) != 1) break;
            int n = OsRecv(s, buffer, sizeof buffer);
            if (n <= 0) {
                ok = n == 0 && !text->empty();
                break;
            }
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    OsCloseSocket(s);
    return ok;
}

int Demo(const std::string &libraryPath, const std::string &proxyPath)
{
    RAZovaLibrary razova;
    if (RAZovaLoad(&razova, libraryPath.c_str()) != PXR_OK) {
        std::fprintf(stderr, "pxhost: %s\n", razova.error);
        return 1;
    }
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec) / ("pxhost-demo-" + std::to_string(OsGetCurrentProcessId()) + "-" +
                                                 std::to_string(std::random_device{}()));
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "pxhost: cannot create %s: %s\n", dir.string().c_str(), ec.message().c_str());
        return 1;
    }
    std::printf("pxhost: session directory %s\n", dir.string().c_str());

    int rc = 1;
    PXResult r = razova.PXInitialize(1);
    if (r != PXR_OK) {
        std::fprintf(stderr, "pxhost: PXInitialize answered %d (is another primary instance running?)\n", r);
    } else {
        uint16_t port = 0;  // search from the default control port
        r = razova.PXStartupSync("", proxyPath.c_str(), dir.string().c_str(), &port);
        if (r != PXR_OK) {
            std::fprintf(stderr, "pxhost: PXStartupSync answered %d for %s\n", r, proxyPath.c_str());
        } else {
            std::printf("pxhost: proxy started, control port %u\n", port);
            std::string status;
            if (ProxyStatus(port, &status)) {
                size_t body = status.find("\r\n\r\n");
                if (body != std::string::npos) status.erase(0, body + 4);
                std::printf("pxhost: proxy status:\n%s\n", status.c_str());
                rc = 0;
            } else {
                std::fprintf(stderr, "pxhost: the proxy did not answer its status request\n");
            }
        }
        g_shutdownDone = OsCreateEvent(true, false, nullptr);
        if (razova.PXShutdown(ShutdownCallback) == PXR_OK && OsWaitForSingleObject(g_shutdownDone, 30000) == OS_WAIT_OBJECT_0)
            std::printf("pxhost: shut down (%d)\n", g_shutdownResult);
        else
            rc = 1;
        OsCloseHandle(g_shutdownDone);
        razova.PXUninitialize();
        std::printf("pxhost: uninitialised\n");
    }
    fs::remove_all(dir, ec);
    // The library stays loaded: the host process ends here anyway.
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (command != "demo") {
        std::fputs(USAGE, stderr);
        return 2;
    }
    std::string dir = ExecutableDirectory();
    std::string library;  // empty: the loader's default name
    std::string proxy = (fs::path(dir) / (OS_PATH_SEPARATOR == '\\' ? "pxproxy.exe" : "pxproxy")).string();
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--library") == 0) library = argv[i + 1];
        else if (std::strcmp(argv[i], "--proxy") == 0) proxy = argv[i + 1];
        else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    uint16_t granted = 0;
    OsSocketStartup(0x0002, &granted);
    return Demo(library, proxy);
}
