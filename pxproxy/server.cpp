// The listener and its connections. One loop thread accepts and holds
// every connection while its request head comes, within a deadline and a
// size limit; it answers heartbeats at once and hands every other request
// to a bounded queue served by threads of its own. However many clients
// connect, send nothing or download, the loop keeps accepting and the
// heartbeat keeps its answer. A worker serves one request and its answer;
// a client connection that stays open comes back to the loop and waits
// for its next head like a new one, so idle kept connections hold no
// worker.
#include <algorithm>
#include <chrono>

#include "pxproxy.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t HEAD_TIMEOUT_MS = 5000;
// A kept client connection may wait this long for its next request.
const uint32_t CLIENT_IDLE_MS = 15000;
const uint32_t PARENT_PROBE_MS = 1000;
// A client that stops reading holds a worker no longer than this.
const uint32_t CLIENT_SEND_MS = 30000;
// Budgets, chosen so that all of them together stay far below the usual
// limit of 1024 descriptors: waiting connections, forwarding threads (two
// sockets each), queued requests.
const size_t WAITING_LIMIT = 256;
const int FORWARD_THREADS = 32;
const size_t FORWARD_QUEUE = 128;
const size_t CONTROL_QUEUE = 64;
// Accepts taken in one turn of the loop, so that a flood of connects
// cannot starve the reads of the connections already held.
const int ACCEPTS_PER_TURN = 64;
// How long waits in the workers run before they look at `stopping`.
const uint32_t STOP_SLICE_MS = 200;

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

// An answer the proxy makes itself for a request it cannot pass on. The
// loop sends these too: they are small enough for any fresh socket's
// buffer, so the send never waits for the client.
void Refuse(PxServer *server, OsSocket client, int status, const char *reason, const char *body)
{
    PxCount(&server->stats, PX_STAT_OWN_ERRORS, 1);
    SendAll(client, PxPlainAnswer(status, reason, body));
}

// ---------------------------------------------------------------------------
// The control requests other than the heartbeat, on the control thread:
// a configure may probe the parent for a second, a status may wait for the
// cache file to grow.

void ServeControl(PxServer *server, OsSocket client, PxRequestKind kind, const PxRequest &request)
{
    switch (kind) {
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
    default: return;
    }
}

// ---------------------------------------------------------------------------
// The queues and their threads.

struct Worker {
    PxServer *server;
    PxWorkQueue *queue;
};

uint32_t WorkerThread(void *argument)
{
    Worker *w = static_cast<Worker *>(argument);
    PxServer *server = w->server;
    PxWorkQueue *queue = w->queue;
    delete w;
    for (;;) {
        PxWork work;
        {
            std::unique_lock<std::mutex> held(queue->lock);
            queue->ready.wait(held, [&] { return !queue->items.empty() || server->stopping.load(); });
            if (server->stopping.load()) return 0;
            work = std::move(queue->items.front());
            queue->items.erase(queue->items.begin());
            ++queue->active;
        }
        bool handedBack = false;
        if (work.kind == PX_REQUEST_OTHER) {
            if (PxServeProxyRequest(server, work.socket, work.request, &work.afterHead)) {
                // The connection stays open: the loop waits for its next head.
                std::lock_guard<std::mutex> held(server->returnedLock);
                if (!server->stopping.load()) {
                    work.request = PxRequest();
                    server->returned.push_back(std::move(work));
                    handedBack = true;
                }
            }
        } else {
            ServeControl(server, work.socket, work.kind, work.request);
        }
        if (handedBack) PxWakeLoop(server);
        else OsCloseSocket(work.socket);
        std::lock_guard<std::mutex> held(queue->lock);
        --queue->active;
    }
}

bool StartWorkers(PxServer *server, PxWorkQueue *queue, size_t limit, int count)
{
    queue->limit = limit;
    for (int i = 0; i < count; ++i) {
        OsHandle thread = OsCreateThread(WorkerThread, new Worker{server, queue});
        if (!thread) return false;
        queue->threads.push_back(thread);
    }
    return true;
}

// False when the queue is full; the work then stays with the caller.
bool Enqueue(PxServer *server, PxWorkQueue *queue, PxWork *work)
{
    std::lock_guard<std::mutex> held(queue->lock);
    if (queue->items.size() >= queue->limit || server->stopping.load()) return false;
    queue->items.push_back(std::move(*work));
    queue->ready.notify_one();
    return true;
}

// ---------------------------------------------------------------------------
// The loop.

struct Waiting {
    OsSocket socket = OS_INVALID_SOCKET;
    uint32_t peer = 0;
    std::string text;
    Clock::time_point deadline;
    bool silent = false;  // a heartbeat held unanswered (test behaviour)
};

// Closes what a waiting connection sent so far with the answer its state
// calls for: nothing for a connection that never sent a byte (a port
// probe) or a held heartbeat, else 400.
void EndWaiting(PxServer *server, Waiting *c, const char *why)
{
    if (!c->text.empty() && !c->silent) {
        {
            std::lock_guard<std::mutex> held(server->lock);
            ++server->counters.badRequests;
        }
        Refuse(server, c->socket, 400, "Bad Request", why);
    }
    OsCloseSocket(c->socket);
    c->socket = OS_INVALID_SOCKET;
}

// A complete head: answered here, handed on, or held. True when the loop
// keeps the connection (a heartbeat held unanswered).
bool Dispatch(PxServer *server, Waiting *c)
{
    const size_t headEnd = PxHeadEnd(c->text);
    PxWork work;
    if (!PxParseRequestHead(c->text.substr(0, headEnd), &work.request)) {
        EndWaiting(server, c, "pxproxy: incomplete request\n");
        return false;
    }
    work.kind = PxClassifyRequest(work.request, server->switches.port);
    const bool isControl = work.kind != PX_REQUEST_OTHER;
    const bool allowed = !isControl || PxControlAllowed(work.request, c->peer);
    if (isControl && allowed) PxCount(&server->stats, PX_STAT_CONTROL_REQUESTS, 1);
    {
        std::lock_guard<std::mutex> held(server->lock);
        ++server->counters.requests;
        if (!allowed) ++server->counters.controlRefused;
        else if (work.kind == PX_REQUEST_STATUS) ++server->counters.statusRequests;
    }
    if (!allowed) {
        // Nothing of it is applied and nothing shown.
        Refuse(server, c->socket, 403, "Forbidden", "pxproxy: control requests come from this machine's programs only\n");
    } else if (work.kind == PX_REQUEST_HEARTBEAT) {
        const bool silent = server->heartbeatsFallSilent && Clock::now() >= server->silentFrom;
        {
            std::lock_guard<std::mutex> held(server->lock);
            ++(silent ? server->counters.heartbeatsUnanswered : server->counters.heartbeats);
        }
        if (silent) {
            // Held open without a word, as a hung proxy would, until the
            // client gives up or the proxy stops.
            c->silent = true;
            c->text.clear();
            return true;
        }
        SendAll(c->socket, PxHeartbeatAnswer());
    } else {
        work.socket = c->socket;
        work.peer = c->peer;
        work.afterHead = c->text.substr(headEnd);
        PxWorkQueue *queue = isControl ? &server->control : &server->forwarding;
        if (Enqueue(server, queue, &work)) {
            c->socket = OS_INVALID_SOCKET;  // the worker's now
            return false;
        }
        {
            std::lock_guard<std::mutex> held(server->lock);
            ++server->counters.busyRefused;
        }
        Refuse(server, c->socket, 503, "Service Unavailable", "pxproxy: too busy; try again\n");
    }
    OsCloseSocket(c->socket);
    c->socket = OS_INVALID_SOCKET;
    return false;
}

// One read of a waiting connection. False when it is done with (closed or
// handed on).
bool ReadSome(PxServer *server, Waiting *c)
{
    char buffer[16384];
    int n = OsRecv(c->socket, buffer, sizeof buffer);
    if (c->silent || n <= 0) {
        // A held heartbeat ends with any word from its client.
        EndWaiting(server, c, "pxproxy: incomplete request\n");
        return false;
    }
    c->text.append(buffer, static_cast<size_t>(n));
    if (PxHeadEnd(c->text) != std::string::npos) return Dispatch(server, c);
    if (c->text.size() > PX_HEAD_LIMIT) {
        EndWaiting(server, c, "pxproxy: request head too large\n");
        return false;
    }
    return true;
}

// Adds a connection to those waiting for their head, within the limit.
void Hold(PxServer *server, std::vector<Waiting> *waiting, Waiting *c)
{
    if (waiting->size() >= WAITING_LIMIT) {
        // The oldest has had the longest to send its head.
        OsCloseSocket(waiting->front().socket);
        waiting->erase(waiting->begin());
        std::lock_guard<std::mutex> held(server->lock);
        ++server->counters.idleDropped;
    }
    waiting->push_back(std::move(*c));
}

void AcceptSome(PxServer *server, std::vector<Waiting> *waiting, Clock::time_point *pauseUntil)
{
    for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
        OsSocket s = OsAccept(server->listener);
        if (s == OS_INVALID_SOCKET) {
            // Out of descriptors, say: the listener stays readable, so wait
            // a moment instead of spinning on it.
            if (OsSocketError() != OS_WSAEWOULDBLOCK) *pauseUntil = Clock::now() + std::chrono::milliseconds(50);
            return;
        }
        PxCount(&server->stats, PX_STAT_CONNECTIONS, 1);
        // Windows gives an accepted socket its listener's mode; the workers
        // want blocking sockets.
        OsSetNonBlocking(s, false);
        OsSetSendTimeout(s, CLIENT_SEND_MS);
        Waiting c;
        c.socket = s;
        if (!OsPeerAddress(s, &c.peer)) c.peer = 0;  // unknown: no control request is honoured
        c.deadline = Clock::now() + std::chrono::milliseconds(HEAD_TIMEOUT_MS);
        Hold(server, waiting, &c);
    }
}

// Kept connections back from the workers wait like new ones, under the
// idle budget; one whose next head came with its last request goes on now.
void TakeReturned(PxServer *server, std::vector<Waiting> *waiting)
{
    std::vector<PxWork> returned;
    {
        std::lock_guard<std::mutex> held(server->returnedLock);
        returned.swap(server->returned);
    }
    for (PxWork &work : returned) {
        Waiting c;
        c.socket = work.socket;
        c.peer = work.peer;
        c.text = std::move(work.afterHead);
        c.deadline = Clock::now() + std::chrono::milliseconds(CLIENT_IDLE_MS);
        if (PxHeadEnd(c.text) != std::string::npos) {
            if (!Dispatch(server, &c)) continue;
        } else if (c.text.size() > PX_HEAD_LIMIT) {
            EndWaiting(server, &c, "pxproxy: request head too large\n");
            continue;
        }
        Hold(server, waiting, &c);
    }
}

uint32_t LoopThread(void *argument)
{
    PxServer *server = static_cast<PxServer *>(argument);
    std::vector<Waiting> waiting;  // in the order they were accepted
    std::vector<OsPollEntry> entries;
    Clock::time_point pauseUntil;
    while (!server->stopping.load()) {
        const Clock::time_point now = Clock::now();
        const bool accepting = now >= pauseUntil;
        Clock::time_point wake = accepting ? Clock::time_point::max() : pauseUntil;
        wake = std::min(wake, PxExpireIdleHops(server, now));
        entries.clear();
        entries.push_back({server->wakeReader, OS_POLL_IN, 0});
        entries.push_back({accepting ? server->listener : OS_INVALID_SOCKET, OS_POLL_IN, 0});
        for (const Waiting &c : waiting) {
            entries.push_back({c.socket, OS_POLL_IN, 0});
            if (!c.silent) wake = std::min(wake, c.deadline);
        }
        uint32_t timeout = OS_INFINITE;
        if (wake != Clock::time_point::max())
            timeout = static_cast<uint32_t>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
        // An entry without a socket is not polled: leave it out.
        if (!accepting) entries.erase(entries.begin() + 1);
        const size_t first = accepting ? 2 : 1;
        if (OsPollSockets(entries.data(), entries.size(), timeout) < 0) {
            OsSleep(10);
            continue;
        }
        if (entries[0].revents) {
            char drain[64];
            OsRecv(server->wakeReader, drain, sizeof drain);
        }
        if (server->stopping.load()) break;
        std::vector<Waiting> kept;
        kept.reserve(waiting.size());
        const Clock::time_point after = Clock::now();
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting &c = waiting[i];
            bool keep = true;
            if (entries[first + i].revents) keep = ReadSome(server, &c);
            else if (!c.silent && after >= c.deadline) {
                EndWaiting(server, &c, "pxproxy: incomplete request\n");
                keep = false;
            }
            if (keep) kept.push_back(std::move(c));
        }
        waiting.swap(kept);
        TakeReturned(server, &waiting);
        if (accepting && entries[1].revents) AcceptSome(server, &waiting, &pauseUntil);
        std::lock_guard<std::mutex> held(server->lock);
        server->waiting = waiting.size();
    }
    for (Waiting &c : waiting) OsCloseSocket(c.socket);
    std::lock_guard<std::mutex> held(server->returnedLock);
    for (PxWork &w : server->returned) OsCloseSocket(w.socket);
    server->returned.clear();
    return 0;
}

// A connected pair of loopback sockets, for waking the loop.
bool MakeWakePair(PxServer *server)
{
    OsSocket listener = OsTcpSocket();
    bool ok = listener != OS_INVALID_SOCKET && OsBind(listener, g_loopback, 0) && OsListen(listener, 1);
    uint16_t port = ok ? OsSocketPort(listener) : 0;
    if (port != 0) server->wakeWriter = PxConnectWithin(g_loopback, port, 1000);
    if (server->wakeWriter != OS_INVALID_SOCKET && OsWaitReadable(listener, 1000) == 1)
        server->wakeReader = OsAccept(listener);
    if (listener != OS_INVALID_SOCKET) OsCloseSocket(listener);
    return server->wakeReader != OS_INVALID_SOCKET;
}

}  // namespace

void PxWakeLoop(PxServer *server)
{
    if (server->wakeWriter != OS_INVALID_SOCKET) OsSend(server->wakeWriter, "w", 1);
}

bool PxServerListen(PxServer *server, std::string *error)
{
    g_loopback = OsParseIPv4("127.0.0.1");
    const uint16_t port = server->switches.port;
    OsSocket s = OsTcpSocket();
    if (s == OS_INVALID_SOCKET) {
        *error = "cannot create a socket (error " + std::to_string(OsSocketError()) + ")";
        return false;
    }
    // The loop accepts only when the listener is readable; non-blocking so
    // that a client gone in between cannot hold it in accept.
    if (!OsSetReuseAddress(s) || !OsBind(s, g_loopback, port) || !OsListen(s, 256) || !OsSetNonBlocking(s, true)) {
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
    if (!MakeWakePair(server)) return false;
    if (!StartWorkers(server, &server->control, CONTROL_QUEUE, 1) ||
        !StartWorkers(server, &server->forwarding, FORWARD_QUEUE, FORWARD_THREADS))
        return false;
    server->loopThread = OsCreateThread(LoopThread, server);
    return server->loopThread != nullptr;
}

bool PxServerStop(PxServer *server, uint32_t waitMs)
{
    server->stopping.store(true);
    PxWakeLoop(server);
    for (PxWorkQueue *queue : {&server->control, &server->forwarding}) {
        std::lock_guard<std::mutex> held(queue->lock);
        queue->ready.notify_all();
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    auto left = [&deadline] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<uint32_t>(ms > 0 ? ms : 0);
    };
    bool ended = true;
    std::vector<OsHandle *> threads;
    if (server->loopThread) threads.push_back(&server->loopThread);
    for (PxWorkQueue *queue : {&server->control, &server->forwarding})
        for (OsHandle &t : queue->threads) threads.push_back(&t);
    for (OsHandle *t : threads) {
        if (OsWaitForSingleObject(*t, left()) == OS_WAIT_OBJECT_0) {
            OsCloseHandle(*t);
            *t = nullptr;
        } else {
            ended = false;
        }
    }
    if (!ended) return false;
    PxCloseIdleHops(server);
    for (PxWork &w : server->returned) OsCloseSocket(w.socket);
    server->returned.clear();
    // Requests still queued get no answer: their clients see the close.
    for (PxWorkQueue *queue : {&server->control, &server->forwarding}) {
        for (PxWork &w : queue->items) OsCloseSocket(w.socket);
        queue->items.clear();
        queue->threads.clear();
    }
    for (OsSocket *s : {&server->listener, &server->wakeReader, &server->wakeWriter})
        if (*s != OS_INVALID_SOCKET) {
            OsCloseSocket(*s);
            *s = OS_INVALID_SOCKET;
        }
    return true;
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
    size_t forwardActive = 0, forwardQueued = 0;
    {
        std::lock_guard<std::mutex> held(server->forwarding.lock);
        forwardActive = server->forwarding.active;
        forwardQueued = server->forwarding.items.size();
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
    // The cookie is the session's: shown by its length only, like the
    // credentials.
    if (s.clientCookie.set) PxStatusNumber(&out, "client_cookie_chars", static_cast<int64_t>(s.clientCookie.value.size()));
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
    PxStatusNumber(&out, "control_refused", static_cast<int64_t>(n.controlRefused));
    PxStatusNumber(&out, "busy_refused", static_cast<int64_t>(n.busyRefused));
    PxStatusNumber(&out, "idle_dropped", static_cast<int64_t>(n.idleDropped));
    PxStatusNumber(&out, "waiting_connections", static_cast<int64_t>(server->waiting));
    PxStatusNumber(&out, "forward_active", static_cast<int64_t>(forwardActive));
    PxStatusNumber(&out, "forward_queued", static_cast<int64_t>(forwardQueued));
    if (lastFlush != PX_FLUSH_NOTHING) PxStatusLine(&out, "stats_flush", PxStatsFlushName(lastFlush));
    PxStatusNumber(&out, "stats_writes", static_cast<int64_t>(statsWrites));
    return out;
}
