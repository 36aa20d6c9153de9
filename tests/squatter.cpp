/*
 * Runs a helper process that takes a port, counts the connections made to it and keeps their
 * bytes. StartSquatter names two events and a record file, hands them over as arguments and waits
 * until the port is taken. StopSquatter sets the quit event, waits for the process to end and then
 * reads the record, which is written just before the exit. The destructor ends a helper that was
 * not stopped.
 */
#include "squatter.h"

#include <cstdio>
#include <cstdlib>

#include "test_support.h"

namespace test {
namespace {

std::string EventName(const char *what, uint16_t port)
{
    return std::string("RazovaTestSquatter") + what + std::to_string(OsGetCurrentProcessId()) + "-" +
           std::to_string(port);
}

// Args: port, ready event, quit event, record path.
int SquatterMain(const std::vector<std::string> &args)
{
    // Each failure has an exit code of its own, 2 to 6, which tells the step that failed.
    if (args.size() != 4) return 2;
    const uint32_t loopback = OsParseIPv4("127.0.0.1");
    OsSocket listener = OsTcpSocket();
    // As a real squatter would: a port whose last connections wait out
    // their close is free to take.
    const uint16_t port = static_cast<uint16_t>(std::atoi(args[0].c_str()));
    if (listener == OS_INVALID_SOCKET || !OsSetReuseAddress(listener) || !OsBind(listener, loopback, port) ||
        !OsListen(listener, 16))
        return 3;
    OsHandle quit = OsCreateEvent(true, false, args[2].c_str());
    // Made after the listen succeeded and already set, so the parent's wait for this name cannot
    // be met before the port is taken.
    OsHandle ready = OsCreateEvent(true, true, args[1].c_str());
    if (!quit || !ready) return 4;
    int connections = 0;
    std::string bytes;
    for (;;) {
        // Once asked to quit, what still waits in the backlog is taken too.
        const bool quitting = OsWaitForSingleObject(quit, 0) == OS_WAIT_OBJECT_0;
        // The quit event was looked at first, so a poll that then finds nothing ends the loop with
        // the backlog drained. Until then the 20 ms wait bounds how late a quit is noticed.
        int readable = OsWaitReadable(listener, quitting ? 0 : 20);
        if (readable < 0) return 5;
        if (readable == 0) {
            if (quitting) break;
            continue;
        }
        OsSocket client = OsAccept(listener);
        if (client == OS_INVALID_SOCKET) continue;
        ++connections;
        char buffer[4096];
        // One connection is read at a time, until the peer closes, an error comes or 5 s pass
        // without data.
        while (OsWaitReadable(client, 5000) == 1) {
            int n = OsRecv(client, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        OsCloseSocket(client);
    }
    OsCloseSocket(listener);
    std::string text = std::to_string(connections) + " " + std::to_string(bytes.size()) + "\n" + bytes;
    return WriteFileBytes(args[3], text) ? 0 : 6;
}
HelperRegistration g_squatter("port-squatter", &SquatterMain);

}  // namespace

Squatter::~Squatter()
{
    if (process) {
        OsTerminateProcess(process);
        WaitProcess(process, 5000);
        OsCloseHandle(process);
    }
    OsCloseHandle(quit);
}

bool StartSquatter(Squatter *s, uint16_t port)
{
    s->port = port;
    s->record = JoinPath(NewDir("squatter"), "record.txt");
    const std::string ready = EventName("Ready", port), quit = EventName("Quit", port);
    s->quit = OsCreateEvent(true, false, quit.c_str());
    if (!s->quit) return false;
    s->process = StartHelper("port-squatter", {std::to_string(port), ready, quit, s->record}, &s->pid);
    if (!s->process) return false;
    // The second wait checks that the helper is still running after it reported ready.
    return OsWaitForProcessReady(s->process, ready.c_str(), 20000) == OS_WAIT_OBJECT_0 &&
           OsWaitForSingleObject(s->process, 0) == OS_WAIT_TIMEOUT;
}

bool StopSquatter(Squatter *s, int *connections, std::string *bytes)
{
    OsSetEvent(s->quit);
    if (!WaitProcess(s->process, 20000)) return false;
    OsCloseHandle(s->process);
    // Null keeps the destructor from ending and closing it a second time.
    s->process = nullptr;
    std::string text;
    if (!ReadFileBytes(s->record, &text)) return false;
    size_t count = 0;
    if (std::sscanf(text.c_str(), "%d %zu", connections, &count) != 2) return false;
    // The first newline ends the header and later ones belong to the data: "2 5\nab\ncd" is two
    // connections and the five bytes "ab\ncd".
    size_t start = text.find('\n');
    if (start == std::string::npos) return false;
    *bytes = text.substr(start + 1);
    return bytes->size() == count;
}

}  // namespace test
