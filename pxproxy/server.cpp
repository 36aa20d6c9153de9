// The listener and its connections. One thread accepts; every connection
// gets a thread of its own, so that a client that connects and sends
// nothing never holds up the library's heartbeat. A control request gets
// one answer and its connection is closed; proxy requests keep theirs open
// for the next one (forward.cpp).
#include <chrono>

#include "pxproxy.h"

namespace {

const size_t HEAD_LIMIT = 64 * 1024;
const uint32_t HEAD_TIMEOUT_MS = 5000;
const uint32_t PARENT_PROBE_MS = 1000;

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
    std::string rest = text.substr(headEnd);
    // A proxy connection may carry a control request after its proxy
    // requests; it is answered here, and the connection then closes.
    for (;;) {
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
        case PX_REQUEST_OTHER:
            if (!PxServeProxyRequests(server, client, &request, &rest)) return;
            continue;
        }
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
                return server->activeConnections < PX_MAX_CONNECTIONS || server->stopping.load();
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
