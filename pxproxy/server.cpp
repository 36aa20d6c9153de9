// The listener and its connections. One thread accepts; every connection
// gets a thread of its own, so that a client that connects and sends
// nothing never holds up the library's heartbeat. Every connection carries
// one request and one answer and is then closed.
#include <chrono>

#include "pxproxy.h"

namespace {

const size_t HEAD_LIMIT = 64 * 1024;
const uint32_t HEAD_TIMEOUT_MS = 5000;
const uint32_t PARENT_PROBE_MS = 1000;
const uint32_t PARENT_CONNECT_MS = 5000;
const uint32_t PARENT_IDLE_MS = 30000;
const int MAX_CONNECTIONS = 64;
const size_t CACHE_ENTRY_LIMIT = 4 * 1024 * 1024;

uint32_t g_loopback = 0;  // 127.0.0.1, set by PxServerListen

// Sends all of data; *counted (when given) grows by what was sent, even
// when the send broke off.
bool SendAll(OsSocket s, const std::string &data, uint64_t *counted = nullptr)
{
    size_t sent = 0;
    bool ok = true;
    while (sent < data.size()) {
        size_t left = data.size() - sent;
        int n = OsSend(s, data.data() + sent, left > 0x40000000 ? 0x40000000 : static_cast<int>(left));
        if (n <= 0) {
            ok = false;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    if (counted) *counted += sent;
    return ok;
}

// An answer the proxy makes itself for a request it cannot pass on.
void Refuse(PxServer *server, OsSocket client, int status, const char *reason, const char *body)
{
    PxCount(&server->stats, PX_STAT_OWN_ERRORS, 1);
    SendAll(client, PxPlainAnswer(status, reason, body));
}

// Reads until the blank line that ends a request head. True when it came;
// *text then holds the head and whatever followed it in the same reads.
bool ReadHead(OsSocket s, std::string *text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HEAD_TIMEOUT_MS);
    char buffer[4096];
    while (text->find("\r\n\r\n") == std::string::npos) {
        if (text->size() > HEAD_LIMIT) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || OsWaitReadable(s, static_cast<uint32_t>(left.count())) != 1) return false;
        int n = OsRecv(s, buffer, sizeof buffer);
        if (n <= 0) return false;
        text->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Copies `length` bytes from one socket to the other, adding what was sent
// to *sent; false when either side fails or the sender pauses for idleMs.
bool Pump(OsSocket from, OsSocket to, uint64_t length, uint32_t idleMs, uint64_t *sent)
{
    char buffer[16384];
    while (length > 0) {
        if (OsWaitReadable(from, idleMs) != 1) return false;
        int n = OsRecv(from, buffer, length < sizeof buffer ? static_cast<int>(length) : static_cast<int>(sizeof buffer));
        if (n <= 0 || !SendAll(to, std::string(buffer, static_cast<size_t>(n)), sent)) return false;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Forwarding plain HTTP through the parent's uncompressed port, and keeping
// what may be kept.

bool ContainsNoCase(const std::string &text, const char *word)
{
    std::string lower = text;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find(word) != std::string::npos;
}

// The lifetime a response allows to be kept: Cache-Control max-age of a
// 200 answer without no-store, no-cache, private or Set-Cookie. 0: not kept.
int64_t KeepSeconds(const std::string &response)
{
    size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string head = response.substr(0, end + 2);
    size_t sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) return 0;
    int64_t seconds = 0;
    for (size_t pos = head.find("\r\n") + 2; pos < head.size();) {
        size_t next = head.find("\r\n", pos);
        std::string line = head.substr(pos, next - pos);
        pos = next + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        if (ContainsNoCase(name, "set-cookie")) return 0;
        if (!ContainsNoCase(name, "cache-control")) continue;
        if (ContainsNoCase(value, "no-store") || ContainsNoCase(value, "no-cache") || ContainsNoCase(value, "private"))
            return 0;
        size_t at = ContainsNoCase(value, "max-age=") ? value.find('=') : std::string::npos;
        if (at == std::string::npos) continue;
        size_t digits = at + 1;
        while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
        int64_t n = 0;
        if (PxParseInteger(value.substr(at + 1, digits - at - 1), &n)) seconds = n;
    }
    return seconds > 0 ? seconds : 0;
}

// The request head for the parent: the connection is closed after one
// answer, so that its end marks the end of the answer.
std::string ParentHead(const PxRequest &request)
{
    std::string head = request.method + " " + request.target + " " + request.version + "\r\n";
    for (const PxHeader &h : request.headers) {
        if (ContainsNoCase(h.name, "connection") || ContainsNoCase(h.name, "keep-alive")) continue;
        head += h.name + ": " + h.value + "\r\n";
    }
    return head + "Connection: close\r\n\r\n";
}

void Forward(PxServer *server, OsSocket client, const PxRequest &request, std::string afterHead)
{
    const bool cacheable = request.method == "GET" && !PxFindHeader(request, "Authorization") &&
                           request.target.compare(0, 7, "http://") == 0;
    // A reload asks past the kept copy; its answer replaces it.
    const PxHeader *control = PxFindHeader(request, "Cache-Control");
    const PxHeader *pragma = PxFindHeader(request, "Pragma");
    const bool reload = (control && ContainsNoCase(control->value, "no-cache")) ||
                        (pragma && ContainsNoCase(pragma->value, "no-cache"));
    uint32_t address = 0;
    uint16_t port = 0;
    std::string hit;
    bool found = false;
    if (cacheable && !reload) {
        std::lock_guard<std::mutex> held(server->cacheLock);
        found = PxCacheLookup(&server->cache, request.target, OsGetSystemTimeAsFileTime(), &hit);
    }
    {
        std::lock_guard<std::mutex> held(server->lock);
        ++server->counters.forwarded;
        if (found) ++server->counters.cacheHits;
        const PxSettings &s = server->settings;
        // A session may give a port that is none (0, say): no parent then.
        if (s.parentIp.set && s.parentUncompressedPort > 0 && s.parentUncompressedPort <= 65535) {
            address = OsParseIPv4(s.parentIp.value.c_str());
            port = static_cast<uint16_t>(s.parentUncompressedPort);
        }
    }
    PxStats *stats = &server->stats;
    if (found) {
        size_t line = hit.find("\r\n");
        if (line != std::string::npos) hit.insert(line + 2, "X-Cache: HIT\r\n");
        uint64_t sent = 0;
        SendAll(client, hit, &sent);
        PxCount(stats, PX_STAT_CACHE_ANSWERS, 1);
        PxCount(stats, PX_STAT_CLIENT_BYTES, sent);
        return;
    }
    if (port == 0) return Refuse(server, client, 502, "Bad Gateway", "pxproxy: no parent proxy is configured\n");
    if (request.method == "CONNECT" || PxFindHeader(request, "Transfer-Encoding"))
        return Refuse(server, client, 501, "Not Implemented", "pxproxy: not supported by this proxy\n");
    const PxHeader *length = PxFindHeader(request, "Content-Length");
    int64_t bodyLength = 0;
    if (length && (!PxParseInteger(length->value, &bodyLength) || bodyLength < 0))
        return Refuse(server, client, 400, "Bad Request", "pxproxy: bad Content-Length\n");

    OsSocket parent = PxConnectWithin(address, port, PARENT_CONNECT_MS);
    if (parent == OS_INVALID_SOCKET)
        return Refuse(server, client, 502, "Bad Gateway", "pxproxy: the parent proxy cannot be reached\n");
    PxCount(stats, PX_STAT_PARENT_FETCHES, 1);
    // The body goes on as it comes, never whole in memory.
    const uint64_t body = static_cast<uint64_t>(bodyLength);
    if (afterHead.size() > body) afterHead.resize(static_cast<size_t>(body));
    uint64_t toParent = 0;
    bool complete = SendAll(parent, ParentHead(request) + afterHead, &toParent) &&
                    Pump(client, parent, body - afterHead.size(), PARENT_IDLE_MS, &toParent);
    PxCount(stats, PX_STAT_REQUEST_BYTES, toParent);
    // Relay the answer as it comes, keeping a copy while it may be kept.
    // Counted as it goes, so that a long answer shows in the next flush.
    std::string kept;
    bool keep = cacheable;
    char buffer[16384];
    while (complete) {
        if (OsWaitReadable(parent, PARENT_IDLE_MS) != 1) {
            complete = false;
            break;
        }
        int n = OsRecv(parent, buffer, sizeof buffer);
        if (n == 0) break;
        uint64_t toClient = 0;
        if (n < 0 || !SendAll(client, std::string(buffer, static_cast<size_t>(n)), &toClient)) complete = false;
        if (n > 0) PxCount(stats, PX_STAT_PARENT_BYTES, static_cast<uint64_t>(n));
        PxCount(stats, PX_STAT_CLIENT_BYTES, toClient);
        if (keep && n > 0) {
            kept.append(buffer, static_cast<size_t>(n));
            keep = kept.size() <= CACHE_ENTRY_LIMIT;
            if (!keep) std::string().swap(kept);
        }
    }
    OsCloseSocket(parent);
    int64_t seconds = keep && complete ? KeepSeconds(kept) : 0;
    if (seconds > 0) {
        uint64_t expires = OsGetSystemTimeAsFileTime() + static_cast<uint64_t>(seconds) * 10000000ull;
        std::lock_guard<std::mutex> held(server->cacheLock);
        if (PxCacheStore(&server->cache, request.target, kept, expires)) PxCount(stats, PX_STAT_CACHE_STORES, 1);
    }
}

// Keeps a connection open without a word, as a hung proxy would, until the
// client gives up or the proxy stops.
void HoldUnanswered(PxServer *server, OsSocket client)
{
    while (!server->stopping.load())
        if (OsWaitReadable(client, 100) != 0) return;
}

// ---------------------------------------------------------------------------

void Serve(PxServer *server, OsSocket client)
{
    PxCount(&server->stats, PX_STAT_CONNECTIONS, 1);
    std::string text;
    PxRequest request;
    bool complete = ReadHead(client, &text);
    size_t headEnd = complete ? text.find("\r\n\r\n") + 4 : 0;
    if (!complete || !PxParseRequestHead(text.substr(0, headEnd), &request)) {
        // A connection closed without a byte (a port probe) is no request.
        if (text.empty()) return;
        {
            std::lock_guard<std::mutex> held(server->lock);
            ++server->counters.badRequests;
        }
        Refuse(server, client, 400, "Bad Request", "pxproxy: incomplete request\n");
        return;
    }
    const PxRequestKind kind = PxClassifyRequest(request);
    if (kind != PX_REQUEST_OTHER) PxCount(&server->stats, PX_STAT_CONTROL_REQUESTS, 1);
    {
        std::lock_guard<std::mutex> held(server->lock);
        ++server->counters.requests;
        if (kind == PX_REQUEST_STATUS) ++server->counters.statusRequests;
    }
    switch (kind) {
    case PX_REQUEST_HEARTBEAT: {
        const bool silent = server->heartbeatsFallSilent && std::chrono::steady_clock::now() >= server->silentFrom;
        {
            std::lock_guard<std::mutex> held(server->lock);
            ++(silent ? server->counters.heartbeatsUnanswered : server->counters.heartbeats);
        }
        if (silent) {
            HoldUnanswered(server, client);
        } else {
            SendAll(client, PxHeartbeatAnswer());
        }
        return;
    }
    case PX_REQUEST_CONFIGURE: {
        // Checked on a copy, and the parent probed, without the lock, so
        // that a slow parent holds up no other request; then applied to the
        // settings as they are by then, so that no concurrent change is lost.
        PxSettings before;
        {
            std::lock_guard<std::mutex> held(server->lock);
            before = server->settings;
        }
        PxSettings candidate = before;
        const char *form = "";
        int value = PxApplyConfigure(request, &candidate, &form);
        if (value == PX_CONFIGURE_ACCEPTED && PxParentChanged(before, candidate))
            value = PxProbeNamedParent(request, PxProbeTcp, PARENT_PROBE_MS);
        {
            std::lock_guard<std::mutex> held(server->lock);
            if (value == PX_CONFIGURE_ACCEPTED) {
                PxApplyConfigure(request, &server->settings, &form);
                server->lastConfigureForm = form;
                ++server->counters.configuresAccepted;
            } else if (value == PX_CONFIGURE_REFUSED) {
                ++server->counters.configuresRefused;
            } else {
                ++server->counters.configuresParentFailed;
            }
        }
        SendAll(client, PxConfigureAnswer(value, server->switches.ppFlag));
        return;
    }
    case PX_REQUEST_STATUS: {
        std::string body = PxStatusText(server);
        std::string answer = PxPlainAnswer(200, "OK", body);
        if (request.method == "HEAD") answer.resize(answer.size() - body.size());
        SendAll(client, answer);
        return;
    }
    case PX_REQUEST_FLUSH: {
        int result = PxFlushStats(&server->stats);
        SendAll(client, PxPlainAnswer(200, "OK", std::string("stats_flush=") + PxStatsFlushName(result) + "\n"));
        return;
    }
    case PX_REQUEST_OTHER: Forward(server, client, request, text.substr(headEnd)); return;
    }
}

struct Connection {
    PxServer *server;
    OsSocket socket;
};

void EndConnection(PxServer *server)
{
    std::lock_guard<std::mutex> held(server->activeLock);
    --server->activeConnections;
    server->activeChanged.notify_all();
}

uint32_t ConnectionThread(void *argument)
{
    Connection *c = static_cast<Connection *>(argument);
    Serve(c->server, c->socket);
    OsCloseSocket(c->socket);
    PxServer *server = c->server;
    delete c;
    EndConnection(server);
    return 0;
}

uint32_t AcceptThread(void *argument)
{
    PxServer *server = static_cast<PxServer *>(argument);
    for (;;) {
        {
            // Wait for a free place rather than refuse a connection.
            std::unique_lock<std::mutex> held(server->activeLock);
            server->activeChanged.wait(held, [server] {
                return server->activeConnections < MAX_CONNECTIONS || server->stopping.load();
            });
        }
        OsSocket client = OsAccept(server->listener);
        if (server->stopping.load()) {
            if (client != OS_INVALID_SOCKET) OsCloseSocket(client);
            return 0;
        }
        if (client == OS_INVALID_SOCKET) {
            // Out of descriptors, say: give the system a moment.
            OsSleep(10);
            continue;
        }
        Connection *c = new Connection{server, client};
        {
            std::lock_guard<std::mutex> held(server->activeLock);
            ++server->activeConnections;
        }
        OsHandle thread = OsCreateThread(ConnectionThread, c);
        if (!thread) {
            OsCloseSocket(client);
            delete c;
            EndConnection(server);
            continue;
        }
        OsCloseHandle(thread);
    }
}

}  // namespace

bool PxServerListen(PxServer *server, std::string *error)
{
    g_loopback = OsParseIPv4("127.0.0.1");
    const uint16_t port = server->switches.port;
    OsSocket s = OsTcpSocket();
    if (s == OS_INVALID_SOCKET) {
        *error = "cannot create a socket (error " + std::to_string(OsSocketError()) + ")";
        return false;
    }
    if (!OsSetReuseAddress(s) || !OsBind(s, g_loopback, port) || !OsListen(s, 64)) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (error " +
                 std::to_string(OsSocketError()) + ")";
        OsCloseSocket(s);
        return false;
    }
    server->listener = s;
    return true;
}

bool PxServerStart(PxServer *server)
{
    server->acceptThread = OsCreateThread(AcceptThread, server);
    return server->acceptThread != nullptr;
}

bool PxServerStop(PxServer *server, uint32_t waitMs)
{
    server->stopping.store(true);
    {
        std::lock_guard<std::mutex> held(server->activeLock);
        server->activeChanged.notify_all();
    }
    bool acceptEnded = true;
    if (server->acceptThread) {
        // The accept thread sits in accept(): a connection of our own wakes it.
        OsSocket wake = PxConnectWithin(g_loopback, server->switches.port, waitMs);
        if (wake != OS_INVALID_SOCKET) OsCloseSocket(wake);
        acceptEnded = OsWaitForSingleObject(server->acceptThread, waitMs) == OS_WAIT_OBJECT_0;
        OsCloseHandle(server->acceptThread);
        server->acceptThread = nullptr;
    }
    if (acceptEnded && server->listener != OS_INVALID_SOCKET) {
        OsCloseSocket(server->listener);
        server->listener = OS_INVALID_SOCKET;
    }
    std::unique_lock<std::mutex> held(server->activeLock);
    bool drained = server->activeChanged.wait_for(held, std::chrono::milliseconds(waitMs),
                                                  [server] { return server->activeConnections == 0; });
    return acceptEnded && drained;
}

std::string PxStatusText(PxServer *server)
{
    const PxSwitches &w = server->switches;
    std::string out;
    PxStatusNumber(&out, "pid", OsGetCurrentProcessId());
    PxStatusNumber(&out, "port", w.port);
    if (w.hasHost) PxStatusNumber(&out, "host_pid", w.hostPid);
    {
        // Waits while the file grows, so that what it reports is the file.
        std::lock_guard<std::mutex> held(server->cacheLock);
        const PxCache &c = server->cache;
        PxStatusLine(&out, "cache_file", PxCacheIsOpen(c) ? "cache.db" : "none");
        PxStatusNumber(&out, "cache_size_mb", static_cast<int64_t>(c.fileSize / PX_MIB));
        PxStatusNumber(&out, "cache_entries", PxCacheEntryCount(c));
        PxStatusNumber(&out, "cache_bytes", static_cast<int64_t>(PxCacheBytesUsed(c)));
        PxStatusNumber(&out, "cache_reset_at_start", c.resetAtOpen ? 1 : 0);
    }
    int lastFlush = PX_FLUSH_NOTHING;
    uint64_t statsWrites = 0;
    {
        std::lock_guard<std::mutex> held(server->stats.flushLock);
        lastFlush = server->stats.lastFlush;
        statsWrites = server->stats.writes;
    }
    std::lock_guard<std::mutex> held(server->lock);
    const PxSettings &s = server->settings;
    const PxCounters &n = server->counters;
    auto text = [&out](const char *key, const PxText &t) {
        if (t.set) PxStatusLine(&out, key, t.value);
    };
    auto port = [&out](const char *key, int32_t p) {
        if (p != -1) PxStatusNumber(&out, key, p);
    };
    text("screen_name", s.screenName);
    text("client_ip", s.clientIp);
    text("client_cookie", s.clientCookie);
    text("parent_ip", s.parentIp);
    port("parent_compressed_port", s.parentCompressedPort);
    port("parent_uncompressed_port", s.parentUncompressedPort);
    port("ssl_port", w.sslPort);
    port("ssl_parent_port", s.sslParentPort);
    PxStatusNumber(&out, "compression", s.compression);
    text("extra_argument", w.extraArgument);
    PxStatusNumber(&out, "pp", w.ppFlag);
    PxStatusNumber(&out, "z", w.zFlag ? 1 : 0);
    if (s.sessionSet) {
        PxStatusNumber(&out, "auth_sequence_no", s.authSequenceNo);
        PxStatusNumber(&out, "auth_ssl_parent_port", s.authSslParentPort);
        PxStatusNumber(&out, "auth_session_id_len", s.authSessionIdLen);
        // The credentials themselves stay in the proxy: any local user can ask.
        PxStatusNumber(&out, "auth_session_id_chars", static_cast<int64_t>(s.authSessionId.size()));
        PxStatusNumber(&out, "auth_secret_len", s.authSecretLen);
        PxStatusNumber(&out, "auth_secret_chars", static_cast<int64_t>(s.authSecret.size()));
    }
    if (*server->lastConfigureForm) PxStatusLine(&out, "configure_form", server->lastConfigureForm);
    PxStatusNumber(&out, "requests", static_cast<int64_t>(n.requests));
    PxStatusNumber(&out, "heartbeats", static_cast<int64_t>(n.heartbeats));
    if (server->heartbeatsFallSilent)
        PxStatusNumber(&out, "heartbeats_unanswered", static_cast<int64_t>(n.heartbeatsUnanswered));
    PxStatusNumber(&out, "configures_accepted", static_cast<int64_t>(n.configuresAccepted));
    PxStatusNumber(&out, "configures_refused", static_cast<int64_t>(n.configuresRefused));
    PxStatusNumber(&out, "configures_parent_failed", static_cast<int64_t>(n.configuresParentFailed));
    PxStatusNumber(&out, "status_requests", static_cast<int64_t>(n.statusRequests));
    PxStatusNumber(&out, "forwarded", static_cast<int64_t>(n.forwarded));
    PxStatusNumber(&out, "cache_hits", static_cast<int64_t>(n.cacheHits));
    PxStatusNumber(&out, "bad_requests", static_cast<int64_t>(n.badRequests));
    if (lastFlush != PX_FLUSH_NOTHING) PxStatusLine(&out, "stats_flush", PxStatsFlushName(lastFlush));
    PxStatusNumber(&out, "stats_writes", static_cast<int64_t>(statsWrites));
    return out;
}
