// A small HTTP server for pxhost's metrics and its page: GET only, from
// 127.0.0.0/8 only, with no Host but 127.0.0.1 or localhost (so that a web
// page elsewhere cannot read it through a name that it points at this
// machine), a request head of 8 KiB at most, one answer per connection.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "host.h"

namespace pxhost {

namespace {

// The count includes the blank line that ends the head. Serve reads up to 4096 bytes at a time and
// checks afterwards, so a connection's text can reach 8192 + 4096 = 12288 bytes before it is
// refused.
const size_t MAX_HEAD_BYTES = 8192;
const size_t MAX_CONNECTIONS = 16;   // the oldest goes when one more comes
// Counted from the accept and not renewed by later reads, so sending a few bytes at a time buys a
// client no new wait.
const uint32_t HEAD_WAIT_MS = 5000;  // for the whole head
const uint32_t SEND_WAIT_MS = 5000;

bool EqualsNoCase(const std::string &a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(const std::string &text)
{
    // When one search finds nothing, so does the other, and blank text gives "". For " \tab ",
    // from is 2 and to is 3, so two characters are kept.
    size_t from = text.find_first_not_of(" \t"), to = text.find_last_not_of(" \t");
    return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The address is in network order, so its first byte in memory is the first octet whatever the
// machine's byte order.
bool LoopbackPeer(uint32_t address) { return reinterpret_cast<const unsigned char *>(&address)[0] == 127; }

const char *Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

struct Connection {
    OsSocket socket;
    uint32_t peer;
    std::string text;
    uint64_t deadline;  // NowMs()
};

// A steady clock, so that setting the system's time neither shortens nor stretches a deadline.
uint64_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct HttpServer {
    // In the order of addresses; an index into it tells the handler which listener the request
    // came through.
    std::vector<OsSocket> listeners;
    std::vector<std::pair<uint32_t, uint16_t>> addresses;
    // Runs on the server's one thread, so every other connection waits while it works.
    HttpHandler handler = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

bool ParseLoopbackAddress(const std::string &text, uint32_t *address, uint16_t *port)
{
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string number = colon == std::string::npos ? text : text.substr(colon + 1);
    if (!ParsePort(number.c_str(), port) || *port == 0) return false;
    if (host == "localhost") host = "127.0.0.1";
    *address = OsParseIPv4(host.c_str());
    return *address != OS_INADDR_NONE && LoopbackPeer(*address);
}

// Returns 0 with *path set, or the status to refuse with and *path untouched. The head must still
// have the line end of its request line.
int HttpRequestProblem(const std::string &head, uint32_t peer, std::string *path)
{
    if (!LoopbackPeer(peer)) return 403;
    size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos) return 400;
    const std::string requestLine = head.substr(0, lineEnd);
    // Splits at the first and last space: in "GET /a?x=1 HTTP/1.1" these are 3 and 10, which
    // leaves "/a?x=1" as the target. Further spaces fall inside the target and are refused below.
    size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
    if (s1 == std::string::npos || s1 == s2) return 400;
    const std::string method = requestLine.substr(0, s1), target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    const std::string version = requestLine.substr(s2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
    if (target.empty() || target[0] != '/' || target.find(' ') != std::string::npos) return 400;
    bool hostSeen = false;
    for (size_t at = lineEnd + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        if (line.empty()) break;
        size_t colon = line.find(':');
        // A line that starts with a blank would continue the header before it; it is refused
        // rather than joined.
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return 400;
        const std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Host")) {
            if (hostSeen) return 400;  // which one would a browser have meant?
            hostSeen = true;
            // "[::1]" splits at its first colon, leaving ":1]" as the port, and so gets 403.
            size_t portAt = value.find(':');
            const std::string hostName = value.substr(0, portAt);
            if (portAt != std::string::npos) {
                const std::string p = value.substr(portAt + 1);
                if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return 403;
            }
            if (hostName != "127.0.0.1" && !EqualsNoCase(hostName, "localhost")) return 403;
        } else if (EqualsNoCase(name, "Transfer-Encoding") || (EqualsNoCase(name, "Content-Length") && value != "0")) {
            return 400;  // a GET carries no body
        }
    }
    // Checked last, so a malformed request gets 400 or 403 whatever its method.
    if (method != "GET") return 405;
    *path = target.substr(0, target.find('?'));
    return 0;
}

namespace {

void Answer(const Connection &c, const HttpAnswer &a)
{
    std::string text = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
    text += "Content-Type: " + (a.type.empty() ? std::string("text/plain; charset=utf-8") : a.type) + "\r\n";
    text += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    // The page and what it loads come from here only: nothing leaves the machine.
    text += "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:\r\n";
    text += "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (a.status == 405) text += "Allow: GET\r\n";
    text += "\r\n" + a.body;
    OsSetSendTimeout(c.socket, SEND_WAIT_MS);
    for (size_t sent = 0; sent < text.size();) {
        // A send may take less than it is offered, so the loop goes on from what went. Pieces of
        // at most 65536 bytes keep the length within an int.
        int n = OsSend(c.socket, text.data() + sent, static_cast<int>(std::min<size_t>(text.size() - sent, 1 << 16)));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

HttpAnswer Refusal(int status) { return {status, "", std::string(Reason(status)) + "\n"}; }

// One read on a connection; true when it is done with (answered or dropped).
bool Serve(HttpServer *server, size_t listener, Connection *c)
{
    char buffer[4096];
    int n = OsRecv(c->socket, buffer, sizeof buffer);
    if (n <= 0) return true;
    c->text.append(buffer, static_cast<size_t>(n));
    // Searches all the text so far, since the four bytes may arrive split over two reads.
    size_t end = c->text.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (c->text.size() <= MAX_HEAD_BYTES) return false;
        Answer(*c, Refusal(431));
        return true;
    }
    // A head can arrive complete and still be too long: an end of 8188 just fits, 8189 does not.
    if (end + 4 > MAX_HEAD_BYTES) {
        Answer(*c, Refusal(431));
        return true;
    }
    std::string path;
    // The last header's line end is kept. Without it, a request line with no headers after it
    // would have no "\r\n" to find and would get 400.
    int problem = HttpRequestProblem(c->text.substr(0, end + 2), c->peer, &path);
    Answer(*c, problem ? Refusal(problem) : server->handler(listener, path));
    return true;
}

void ServeLoop(HttpServer *server)
{
    struct Open {
        Connection c;
        size_t listener;
    };
    std::vector<Open> open;
    const size_t count = server->listeners.size();
    while (!server->stopping) {
        // Listeners come first, then entries[count + i] for open[i]. Nothing may be added to or
        // taken from open until those results are used.
        std::vector<OsPollEntry> entries;
        for (OsSocket l : server->listeners) entries.push_back({l, OS_POLL_IN, 0});
        uint64_t now = NowMs(), wait = HEAD_WAIT_MS;
        for (const Open &o : open) {
            entries.push_back({o.c.socket, OS_POLL_IN, 0});
            // Sleeps until the earliest deadline: with 1200 and 3000 ms left, 1200. A deadline
            // already past gives 0, where the unsigned subtraction would wrap.
            wait = std::min<uint64_t>(wait, o.c.deadline > now ? o.c.deadline - now : 0);
        }
        if (OsPollSockets(entries.data(), entries.size(), static_cast<uint32_t>(wait)) < 0) break;
        if (server->stopping) break;
        // Read again, since the poll may have slept up to the deadlines checked next.
        now = NowMs();
        std::vector<Open> next;
        for (size_t i = 0; i < open.size(); ++i) {
            bool done = entries[count + i].revents != 0 ? Serve(server, open[i].listener, &open[i].c)
                                                        : open[i].c.deadline <= now;
            if (done) OsCloseSocket(open[i].c.socket);
            else next.push_back(open[i]);
        }
        open.swap(next);
        // Accepting comes after the swap, so new connections are first polled in the next round.
        for (size_t i = 0; i < count; ++i) {
            if (!(entries[i].revents & OS_POLL_IN)) continue;
            OsSocket s = OsAccept(server->listeners[i]);
            if (s == OS_INVALID_SOCKET) continue;
            uint32_t peer = 0;
            if (!OsPeerAddress(s, &peer) || !LoopbackPeer(peer)) {
                OsCloseSocket(s);
                continue;
            }
            // Both the rebuild and push_back keep the order of arrival, so the front is the
            // oldest.
            if (open.size() >= MAX_CONNECTIONS) {
                OsCloseSocket(open.front().c.socket);
                open.erase(open.begin());
            }
            open.push_back({{s, peer, "", now + HEAD_WAIT_MS}, i});
        }
    }
    for (Open &o : open) OsCloseSocket(o.c.socket);
}

}  // namespace

HttpServer *StartHttpServer(const std::vector<std::pair<uint32_t, uint16_t>> &addresses, HttpHandler handler,
                            std::string *error)
{
    HttpServer *server = new HttpServer;
    server->handler = handler;
    server->addresses = addresses;
    for (const auto &a : addresses) {
        char shown[16] = "";
        OsFormatIPv4(a.first, shown, sizeof shown);
        OsSocket s = OsTcpSocket();
        if (s == OS_INVALID_SOCKET || !OsSetReuseAddress(s) || !OsBind(s, a.first, a.second) || !OsListen(s, 16)) {
            // Read before any other call can replace the error.
            int code = OsSocketError();
            *error = std::string(shown) + ":" + std::to_string(a.second) + " cannot be served: " +
                     (code == OS_WSAEADDRINUSE ? "the port is taken" : "socket error " + std::to_string(code));
            if (s != OS_INVALID_SOCKET) OsCloseSocket(s);
            // The thread has not started, so this only closes the earlier listeners and frees the
            // server.
            StopHttpServer(server);
            return nullptr;
        }
        server->listeners.push_back(s);
    }
    // Started last: the loop reads listeners and handler without a lock, so neither may change
    // from here on.
    server->thread = std::thread(&ServeLoop, server);
    return server;
}

void StopHttpServer(HttpServer *server)
{
    if (!server) return;
    // Set before the connection is made; otherwise the loop could wake, see no stop and wait
    // again.
    server->stopping = true;
    if (server->thread.joinable()) {
        // A connection of its own wakes the loop out of its wait.
        OsSocket s = OsTcpSocket();
        if (s != OS_INVALID_SOCKET) {
            OsConnect(s, server->addresses[0].first, server->addresses[0].second);
            OsCloseSocket(s);
        }
        // The loop uses the listeners and the server, so both must outlive it. If the connection
        // fails, the poll still ends within HEAD_WAIT_MS.
        server->thread.join();
    }
    for (OsSocket l : server->listeners) OsCloseSocket(l);
    delete server;
}

}  // namespace pxhost
