/*
 * Runs pxproxy as a child process for the tests and talks to it over loopback sockets. Start
 * launches it and waits until it is ready, Stop ends it through an exit event whose name is built
 * from its pid, and the exchange helpers send a request and collect the bytes that come back.
 * Three parent servers give the proxy something to forward to: one answers at once, one streams
 * until it is released, one never accepts. The first two work on threads of their own, sharing
 * atomics and a mutex with the test, and their destructors wake and join those threads before the
 * listening socket closes. Other helpers write to or look into a cache database directly, or check
 * texts that pxproxy produces.
 */
#include "proxy_support.h"

#include <chrono>
#include <fstream>
#include <set>

#include "../pxproxy/cache.h"
#include "contract/exit_event.h"
#include "test_support.h"

namespace test {

bool KeepInCache(const std::string &dir, const std::string &url, const std::string &fields, const std::string &body,
                 uint64_t cameAt, uint64_t expires)
{
    PxCache cache;
    if (!PxCacheOpen(&cache, JoinPath(dir, "cache.db").c_str(), 0, false) || !PxCacheGrow(&cache)) return false;
    // A stored answer: its record's mark, no fields it varies on, its head and body.
    std::string record;
    PxCacheStartRecord(url, &record);
    // Content-Length is worked out from body here, so fields must not bring its own. Non-empty
    // fields must end in CR LF, or the last one would run into the Content-Length line.
    record +=
        "PXE1\n\nHTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    PxCacheWrite write;
    bool kept = PxCacheBeginStore(&cache, url, record, cameAt, expires, &write);
    // The record is written only when the store was begun, and the result is then what
    // PxCacheEndStore says, not what the begin said.
    if (kept) {
        PxCacheWriteRecord(&write);
        kept = PxCacheEndStore(&cache, &write);
    }
    PxCacheClose(&cache);
    return kept;
}

bool KeptFreshAt(const std::string &dir, const std::string &url, uint64_t at, bool *fresh)
{
    PxCache cache;
    if (!PxCacheOpen(&cache, JoinPath(dir, "cache.db").c_str(), 0, false)) return false;
    std::string data;
    const bool found = PxCacheFind(&cache, url, at, &data, fresh);
    PxCacheClose(&cache);
    return found;
}

const uint32_t LOOPBACK = OsParseIPv4("127.0.0.1");

std::string ExitEventName(uint32_t pid)
{
    char name[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(pid, name);
    return name;
}

bool EventExists(uint32_t pid)
{
    OsHandle e = OsOpenEvent(OS_EVENT_MODIFY_STATE, ExitEventName(pid).c_str());
    OsCloseHandle(e);
    return e != nullptr;
}

Proxy::~Proxy()
{
    // A successful Stop has set process to null, so this ends only a proxy that was never stopped
    // or did not end in time.
    if (process) {
        OsTerminateProcess(process);
        WaitProcess(process, 5000);
        OsCloseHandle(process);
    }
}

bool Start(Proxy *p, const std::string &dir, const std::string &switches)
{
    p->dir = dir;
    // A port set beforehand is kept, so a test can start a second proxy on the port of an earlier
    // one.
    if (p->port == 0) p->port = FreePort();
    std::string line = " -p" + std::to_string(p->port) + switches;
    p->process = OsCreateProcess(RAZOVA_PXPROXY_PATH, line.c_str(), dir.c_str(), &p->pid);
    if (!p->process) return false;
    // Being ready is not enough: the second wait, of 0 ms, must time out, which shows that the
    // process has not already ended.
    return OsWaitForProcessReady(p->process, ExitEventName(p->pid).c_str(), 5000) == OS_WAIT_OBJECT_0 &&
           OsWaitForSingleObject(p->process, 0) == OS_WAIT_TIMEOUT;
}

bool Stop(Proxy *p)
{
    OsHandle e = OsOpenEvent(OS_EVENT_MODIFY_STATE, ExitEventName(p->pid).c_str());
    if (!e) return false;
    OsSetEvent(e);
    OsCloseHandle(e);
    // When the proxy does not end within 5 s the handle stays in p, so that the destructor can
    // still terminate it.
    bool ended = WaitProcess(p->process, 5000);
    if (ended) {
        OsCloseHandle(p->process);
        p->process = nullptr;
    }
    return ended;
}

OsSocket Connect(uint16_t port)
{
    OsSocket s = OsTcpSocket();
    if (s != OS_INVALID_SOCKET && !OsConnect(s, LOOPBACK, port)) {
        OsCloseSocket(s);
        return OS_INVALID_SOCKET;
    }
    return s;
}

bool SendAll(OsSocket s, const std::string &data)
{
    // One OsSend may take only part of the data, so the loop goes on from what was sent. Empty
    // data succeeds without a send.
    for (size_t sent = 0; sent < data.size();) {
        int n = OsSend(s, data.data() + sent, static_cast<int>(data.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string Exchange(uint16_t port, const std::string &request, bool whole, int waitMs)
{
    OsSocket s = Connect(port);
    if (s == OS_INVALID_SOCKET) return "<no connection>";
    std::string answer;
    char buffer[1024];
    // waitMs bounds each wait, not the whole exchange. A timeout, a close and an error all end the
    // loop alike, and what came before is returned.
    if (SendAll(s, request))
        for (int n; OsWaitReadable(s, waitMs) == 1 && (n = OsRecv(s, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<size_t>(n));
            if (!whole) break;
        }
    OsCloseSocket(s);
    return answer;
}
std::string LibraryExchange(uint16_t port, const std::string &request, int waitMs)
{
    return Exchange(port, request, false, waitMs);
}
std::string FullExchange(uint16_t port, const std::string &request) { return Exchange(port, request, true, HANG_MS); }

std::map<std::string, std::string> ControlValues(uint16_t port, const char *path)
{
    std::map<std::string, std::string> values;
    std::string answer = FullExchange(port, std::string("GET http://127.0.0.1") + path + " HTTP/1.1\r\n\r\n");
    size_t body = answer.find("\r\n\r\n");
    // 15 is the length of "HTTP/1.0 200 OK". Any other answer, also "<no connection>", gives an
    // empty map, which tests take to mean that no proxy answers.
    if (answer.compare(0, 15, "HTTP/1.0 200 OK") != 0 || body == std::string::npos) return values;
    for (size_t pos = body + 4, end; (end = answer.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::string line = answer.substr(pos, end - pos);
        // Split at the first '=', so "a=b=c" gives key "a" and value "b=c". A line without '=' is
        // skipped.
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}
std::map<std::string, std::string> Status(uint16_t port) { return ControlValues(port, "/status"); }

int64_t Metric(uint16_t port, const std::string &name)
{
    const std::string text = FullExchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The line break before and the blank after keep a name from matching inside a longer one or a
    // series with labels. They are also the 2 added to the name's length to reach the number.
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 2));
}

FakeParent::FakeParent()
{
    port = FreePort();
    socket = OsTcpSocket();
    if (!OsBind(socket, LOOPBACK, port) || !OsListen(socket, 16)) port = 0;
    thread = std::thread([this] { Run(); });
}

FakeParent::~FakeParent()
{
    // The thread sits in OsAccept, so quit is set first and a connection then wakes it. The
    // listening socket closes only after the join, since Run still uses it.
    quit = true;
    OsSocket wake = Connect(port);
    OsCloseSocket(wake);
    thread.join();
    OsCloseSocket(socket);
}

void FakeParent::Run()
{
    for (;;) {
        OsSocket c = OsAccept(socket);
        if (quit || c == OS_INVALID_SOCKET) {
            OsCloseSocket(c);
            return;
        }
        std::string request;
        char buffer[4096];
        size_t length = 0;  // the head, then its body as Content-Length gives it; 0 until the head is in
        auto incomplete = [&] {
            if (length == 0) {
                size_t head = request.find("\r\n\r\n");
                if (head == std::string::npos) return true;
                size_t field = request.find("Content-Length: ");
                // With the head's end at 100 and "Content-Length: 5", length becomes 100 + 4 + 5 =
                // 109. A match behind the head, or none (npos), is not below head and adds 0.
                length = head + 4 + (field < head ? std::stoul(request.substr(field + 16)) : 0);
            }
            return request.size() < length;
        };
        for (int n; incomplete() && OsWaitReadable(c, 5000) == 1 && (n = OsRecv(c, buffer, sizeof buffer)) > 0;) {
            request.append(buffer, static_cast<size_t>(n));
            // Shown as it comes while small; a large body only once it is whole.
            if (request.size() > 65536) continue;
            std::lock_guard<std::mutex> held(lock);
            lastRequest = request;
        }
        if (request.size() > 65536) {
            std::lock_guard<std::mutex> held(lock);
            lastRequest = request;
        }
        received += request.size();
        std::string control = request.find("/nostore") != std::string::npos ? "no-store" : "max-age=3600";
        // Counted before the answer goes, so that whoever has the answer sees the count.
        ++served;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nCache-Control: " + control + "\r\nContent-Length: 5\r\n\r\nhello";
        sent += answer.size();
        SendAll(c, answer);
        OsCloseSocket(c);
    }
}

std::string ParentSwitches(uint16_t port) { return " -P\"127.0.0.1\" -D" + std::to_string(port); }

std::string Get(uint16_t port, const std::string &url)
{
    return FullExchange(port, "GET " + url + " HTTP/1.1\r\nHost: site.example\r\nConnection: close\r\n\r\n");
}

HoldingParent::HoldingParent()
{
    port = FreePort();
    socket = OsTcpSocket();
    if (!OsBind(socket, LOOPBACK, port) || !OsListen(socket, 64)) port = 0;
    acceptor = std::thread([this] {
        for (;;) {
            OsSocket c = OsAccept(socket);
            if (quit || c == OS_INVALID_SOCKET) {
                OsCloseSocket(c);
                return;
            }
            // Only the acceptor thread touches threads while it runs. The destructor reads the
            // list after joining it, so no lock is needed.
            threads.emplace_back([this, c] { Serve(c); });
        }
    });
}

HoldingParent::~HoldingParent()
{
    Release();
    quit = true;
    OsCloseSocket(Connect(port));
    acceptor.join();
    for (std::thread &t : threads) t.join();
    OsCloseSocket(socket);
}

void HoldingParent::Release()
{
    // The flag changes under the lock, so a Serve that has just tested it and is about to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> held(lock);
    released = true;
    changed.notify_all();
}

void HoldingParent::Serve(OsSocket c)
{
    std::string request;
    char buffer[4096];
    for (int n; request.find("\r\n\r\n") == std::string::npos && OsWaitReadable(c, 5000) == 1 &&
                (n = OsRecv(c, buffer, sizeof buffer)) > 0;)
        request.append(buffer, static_cast<size_t>(n));
    ++holding;
    bool ok = SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    const std::string piece(1024, 'd');
    std::unique_lock<std::mutex> held(lock);
    // The pace of a slow download, not a wait for an event.
    while (ok && !released && !quit) {
        // Unlocked while sending: a send that blocks on a slow reader would otherwise hold up
        // Release and the other connections.
        held.unlock();
        ok = SendAll(c, piece);
        held.lock();
        changed.wait_for(held, std::chrono::milliseconds(50), [this] { return released || quit; });
    }
    held.unlock();
    if (ok) SendAll(c, "end");
    --holding;
    ++served;
    OsCloseSocket(c);
}

StuckParent::StuckParent() : socket(OsTcpSocket()), port(FreePort())
{
    if (!OsBind(socket, LOOPBACK, port) || !OsListen(socket, 0)) port = 0;
    // Fill the queue until a connect no longer gets through.
    for (int i = 0; port != 0 && i < 16; ++i) {
        OsSocket s = OsTcpSocket();
        // The first connect that fails shows the queue is full. The sockets before it stay open in
        // filling, since they are what keeps it full.
        if (!OsConnectWithin(s, LOOPBACK, port, 200)) {
            OsCloseSocket(s);
            return;
        }
        filling.push_back(s);
    }
    port = 0;  // the queue never filled
}

StuckParent::~StuckParent()
{
    for (OsSocket s : filling) OsCloseSocket(s);
    OsCloseSocket(socket);
}

OsSocket ConnectWithin(uint16_t port, uint32_t timeoutMs)
{
    OsSocket s = OsTcpSocket();
    if (s != OS_INVALID_SOCKET && !OsConnectWithin(s, LOOPBACK, port, timeoutMs)) {
        OsCloseSocket(s);
        return OS_INVALID_SOCKET;
    }
    return s;
}

OsSocket SendRequest(uint16_t port, const std::string &request)
{
    OsSocket s = ConnectWithin(port, 2000);
    if (s != OS_INVALID_SOCKET && !SendAll(s, request)) {
        OsCloseSocket(s);
        return OS_INVALID_SOCKET;
    }
    return s;
}

std::string ReadToEnd(OsSocket s, std::chrono::steady_clock::time_point deadline)
{
    std::string answer;
    char buffer[16384];
    for (int n;;) {
        // Past the deadline, what has already come is still taken.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline left is negative, and cast to unsigned, -5 would become a wait of over
        // four billion milliseconds. Hence the 0.
        if (OsWaitReadable(s, static_cast<uint32_t>(left.count() > 0 ? left.count() : 0)) != 1) break;
        if ((n = OsRecv(s, buffer, sizeof buffer)) <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

std::string ReadToEnd(OsSocket s, uint32_t timeoutMs)
{
    return ReadToEnd(s, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

long PeakKiB(uint32_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int PxproxyVias(const std::string &value)
{
    const std::string prefix = "1.1 pxproxy (";
    std::set<std::string> runs;
    for (size_t at = 0;;) {
        const size_t comma = value.find(", ", at);
        const std::string item = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const std::string marker = item.size() == prefix.size() + 17 ? item.substr(prefix.size(), 16) : "";
        // The prefix is compared first, so an empty item never reaches back(). A whole item has 30
        // characters: 13 of prefix, 16 of marker and the bracket. A marker seen before fails the
        // insert and gives -1.
        if (item.compare(0, prefix.size(), prefix) != 0 || item.back() != ')' ||
            marker.find_first_not_of("0123456789abcdef") != std::string::npos || marker.empty() ||
            !runs.insert(marker).second)
            return -1;
        if (comma == std::string::npos) return static_cast<int>(runs.size());
        at = comma + 2;
    }
}

bool IsIsoUtcTime(const std::string &text)
{
    // Each 'd' stands for a digit and the rest must match as it is. Only the shape is checked, so
    // month 99 would pass.
    const std::string form = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != form[i]) return false;
    return true;
}

}  // namespace test
