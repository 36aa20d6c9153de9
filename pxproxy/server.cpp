// The listener, its connections and the control requests. Every client
// connection is a coroutine on the loop: it reads a head within a
// deadline, answers a control request itself and hands a proxy request to
// the exchange (forward.cpp), then waits for the next head on a kept
// connection, as one of the idle clients whose budget is their own.
#include <algorithm>
#include <cstring>
#include <future>
#include <random>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "contract/control_protocol.h"
#include "net.h"
#include "web/web.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

using namespace px;

namespace {

const auto HEAD_TIMEOUT = std::chrono::milliseconds(5000);
// A kept client connection may wait this long for its next request.
const auto CLIENT_IDLE = std::chrono::milliseconds(15000);
const auto PARENT_PROBE = std::chrono::milliseconds(1000);
const auto CONTROL_SEND = std::chrono::milliseconds(5000);
// When accept fails (out of descriptors, say), the pause before the next.
const auto ACCEPT_PAUSE = std::chrono::milliseconds(50);
const int LOOP_THREADS_MAX = 4;

// How many clients may wait idle between requests. Each holds one
// descriptor and a few KiB; the rest of the descriptors serve requests.
size_t g_idleBudget = 4096;

uint32_t NetworkOrder(const tcp::endpoint &ep)
{
    if (!ep.address().is_v4()) return 0;
    const auto bytes = ep.address().to_v4().to_bytes();
    uint32_t a = 0;
    std::memcpy(&a, bytes.data(), 4);
    return a;
}

// ---------------------------------------------------------------------------
// Control requests.

Task<int> ProbeParent(PxServer *server, const PxRequest &request)
{
    uint32_t address = 0;
    std::vector<uint16_t> ports;
    if (!PxNamedParent(request, &address, &ports)) co_return PX_CONFIGURE_ACCEPTED;
    // One time limit for all the ports the request names.
    const auto deadline = Clock::now() + PARENT_PROBE;
    for (uint16_t port : ports) {
        tcp::socket s(co_await asio::this_coro::executor);
        if (co_await PxConnect(server, s, address, port, deadline)) co_return PX_CONFIGURE_PARENT_FAILED;
    }
    co_return PX_CONFIGURE_ACCEPTED;
}

Task<std::string> Configure(PxServer *server, const PxRequest &request)
{
    // Checked on a copy and the parent probed without the lock; then
    // applied to the settings as they are by then, so that no concurrent
    // change is lost.
    PxSettings before;
    {
        std::lock_guard<std::mutex> held(server->lock);
        before = server->settings;
    }
    PxSettings candidate = before;
    const char *form = "";
    int value = PxApplyConfigure(request, &candidate, &form);
    if (value == PX_CONFIGURE_ACCEPTED && PxParentChanged(before, candidate))
        value = co_await ProbeParent(server, request);
    if (value == PX_CONFIGURE_ACCEPTED) {
        std::lock_guard<std::mutex> held(server->lock);
        PxApplyConfigure(request, &server->settings, &form);
        server->lastConfigureForm = form;
        ++server->counters.configuresAccepted;
    } else {
        ++(value == PX_CONFIGURE_REFUSED ? server->counters.configuresRefused
                                         : server->counters.configuresParentFailed);
    }
    co_return PxConfigureAnswer(value, server->switches.ppFlag);
}

// Status, metrics and flush may wait for the cache file or the counters file: on
// the files' thread, so that the loop goes on.
Task<std::string> OnFilesThread(PxServer *server, PxRequestKind kind, bool head)
{
    co_return co_await asio::co_spawn(
        server->loop->files,
        [server, kind, head]() -> Task<std::string> {
            if (kind == PX_REQUEST_FLUSH)
                co_return PxPlainAnswer(
                    200, "OK", std::string("stats_flush=") + PxStatsFlushName(PxFlushStats(&server->stats)) + "\n");
            const bool metrics = kind == PX_REQUEST_METRICS;
            std::string body = metrics ? PxMetricsOf(server) : PxStatusText(server);
            std::string answer = PxPlainAnswer(200, "OK", body, metrics ? PX_METRICS_TYPE : "text/plain");
            if (head) answer.resize(answer.size() - body.size());
            co_return answer;
        },
        asio::use_awaitable);
}

// A held heartbeat (test behaviour): open without a word, as a hung proxy
// would hold it, until the client speaks, leaves or the proxy stops.
Task<void> HoldSilent(Peer &client)
{
    char byte;
    co_await client.socket.async_read_some(asio::buffer(&byte, 1), kTuple);
}

Task<void> Control(PxServer *server, Peer &client, PxRequestKind kind, const PxRequest &request)
{
    PxCount(&server->stats, PX_STAT_CONTROL_REQUESTS, 1);
    std::string answer;
    if (kind == PX_REQUEST_HEARTBEAT) {
        if (server->heartbeatsFallSilent && Clock::now() >= server->silentFrom) {
            ++server->counters.heartbeatsUnanswered;
            co_return co_await HoldSilent(client);
        }
        ++server->counters.heartbeats;
        answer = PxHeartbeatAnswer();
    } else if (kind == PX_REQUEST_CONFIGURE) {
        answer = co_await Configure(server, request);
    } else {
        if (kind == PX_REQUEST_STATUS) ++server->counters.statusRequests;
        answer = co_await OnFilesThread(server, kind, request.method == "HEAD");
    }
    co_await Send(client.socket, answer, Clock::now() + CONTROL_SEND);
}

// A head the parser refused. The library's configure requests are read by
// the control rules too: one with a line that is no field (a value that
// held a line break) is answered "refused", as any malformed configure is.
Task<void> Malformed(PxServer *server, Peer &client, uint32_t peer)
{
    const auto data = client.buffer.data();
    const std::string text(static_cast<const char *>(data.data()), data.size());
    PxRequest lenient;
    ++server->counters.requests;
    if (PxParseRequestHead(text, &lenient) &&
        PxClassifyRequest(lenient, server->switches.port) == PX_REQUEST_CONFIGURE && PxControlAllowed(lenient, peer)) {
        PxCount(&server->stats, PX_STAT_CONTROL_REQUESTS, 1);
        ++server->counters.configuresRefused;
        co_await Send(client.socket, PxConfigureAnswer(PX_CONFIGURE_REFUSED, server->switches.ppFlag),
                      Clock::now() + CONTROL_SEND);
        co_return;
    }
    ++server->counters.badRequests;
    PxAccessNote note(server->accessLog, peer, text);
    co_await PxRefuse(server, client, 400, "Bad Request", "pxproxy: malformed request head\n", note,
                      PX_RESULT_BAD_REQUEST);
}

// Waits for the next head. False when the connection is done with. A
// child's connection waits as long as the child keeps it (link): a new
// connection may be one that a child opened ahead of its next request, so
// it too may wait that long for its first byte, and then has HEAD_TIMEOUT
// for its head.
Task<bool> NextHead(PxServer *server, Peer &client, uint32_t peer, Request &parser, bool first, bool link)
{
    IdleClients::Handle idle = server->loop->idle.Add(&client.socket, client.socket.get_executor(), g_idleBudget,
                                                      &server->counters.idleDropped);
    bool sent = false;
    if (first && client.buffer.size() == 0) {
        auto [ec] =
            co_await Within(client.socket.async_wait(tcp::socket::wait_read, kTuple), Clock::now() + PX_LINK_WAIT);
        if (ec) {
            server->loop->idle.Remove(idle);
            co_return false;
        }
    }
    const Clock::duration wait = first ? Clock::duration(HEAD_TIMEOUT) : link ? PX_LINK_WAIT : CLIENT_IDLE;
    const HeadEnd r = co_await ReadHead(client, parser, PX_HEAD_LIMIT, Clock::now() + wait, &sent);
    server->loop->idle.Remove(idle);
    if (r == HeadEnd::OK) co_return true;
    if (r == HeadEnd::MALFORMED) {
        co_await Malformed(server, client, peer);
    } else if (sent && !server->stopping.load()) {
        // A connection that never sent a byte (a port probe) gets nothing.
        ++server->counters.badRequests;
        const auto data = client.buffer.data();
        PxAccessNote note(server->accessLog, peer,
                          std::string_view(static_cast<const char *>(data.data()), data.size()));
        co_await PxRefuse(server, client, 400, "Bad Request",
                          r == HeadEnd::TOO_LARGE ? "pxproxy: request head too large\n"
                                                  : "pxproxy: incomplete request\n",
                          note, PX_RESULT_BAD_REQUEST);
    }
    co_return false;
}

// A connection whose first head was read on the control loop, and that
// asks to be forwarded, goes on on the forwarding loop: the same
// descriptor under a socket of that loop, with what was read past the head.
std::unique_ptr<Peer> MovedToForwarding(PxServer *server, std::unique_ptr<Peer> from)
{
    return MovedTo(PxForwardingExecutor(server->loop), std::move(from));
}

std::unique_ptr<Request> NewParser()
{
    auto parser = std::make_unique<Request>();
    parser->header_limit(static_cast<uint32_t>(PX_HEAD_LIMIT));
    parser->body_limit(boost::none);
    return parser;
}

// A connection's requests in turn, on the control loop (onControl) until
// one is to be forwarded; parser holds a head read there already.
Task<void> Serve(PxServer *server, std::unique_ptr<Peer> client, std::unique_ptr<Request> parser, bool onControl)
{
    error_code ignored;
    uint32_t peer = 0;
    if (auto ep = client->socket.remote_endpoint(ignored); !ignored) peer = NetworkOrder(ep);
    bool link = false;  // the last request came from a child
    for (bool first = !parser;; first = false) {
        if (!parser) {
            // A kept connection gives its buffer back while it waits.
            if (client->buffer.size() == 0) client->buffer.shrink_to_fit();
            parser = NewParser();
            if (!co_await NextHead(server, *client, peer, *parser, first, link)) co_return;
        }
        const PxRequest request = PxRequestOf(*parser);
        const PxRequestKind kind = PxClassifyRequest(request, server->switches.port);
        ++server->counters.requests;
        if (kind != PX_REQUEST_OTHER) {
            if (PxControlAllowed(request, peer)) co_return co_await Control(server, *client, kind, request);
            // Nothing of it is applied and nothing shown.
            ++server->counters.controlRefused;
            PxAccessNote note(server->accessLog, peer, request.method, request.target, request.version);
            co_return co_await PxRefuse(server, *client, 403, "Forbidden",
                                        "pxproxy: control requests come from this machine's programs only\n", note,
                                        PX_RESULT_CONTROL_DENIED);
        }
        if (onControl) {
            --server->counters.requests;  // counted again where it goes on
            std::unique_ptr<Peer> moved = MovedToForwarding(server, std::move(client));
            if (!moved) co_return;
            auto strand = moved->socket.get_executor();
            asio::co_spawn(strand, Serve(server, std::move(moved), std::move(parser), false), asio::detached);
            co_return;
        }
        if (const int admit = PxAdmitRequest(server, request); admit != PX_ADMIT_OK) {
            // The same answer whatever failed: it tells a prober nothing.
            PxAccessNote note(server->accessLog, peer, request.method, request.target, request.version);
            co_return co_await PxRefuse(server, *client, 407, "Proxy Authentication Required",
                                        "pxproxy: this parent serves signed requests of its children only\n", note,
                                        PX_RESULT_AUTH_REQUIRED,
                                        std::string("Proxy-Authenticate: ") + PX_LINK_SCHEME + "\r\n");
        }
        link = PxFromChild(request.headers);
        ++server->loop->active;
        const bool stays = co_await PxForward(server, *client, peer, *parser, request);
        --server->loop->active;
        parser.reset();
        if (!stays || server->stopping.load()) co_return;
    }
}

Task<void> Session(PxServer *server, tcp::socket socket)
{
    auto client = std::make_unique<Peer>(std::move(socket));
    error_code ignored;
    client->socket.set_option(tcp::no_delay(true), ignored);
    client->socket.non_blocking(true, ignored);  // for ReadSome
    PxCount(&server->stats, PX_STAT_CONNECTIONS, 1);
    co_await Serve(server, std::move(client), nullptr, PX_OWN_CONTROL_LOOP);
}

Task<void> Accept(PxServer *server, tcp::acceptor &acceptor)
{
    PxLoop *loop = server->loop;
    for (;;) {
        Strand strand = asio::make_strand(loop->accepting);
        auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
        if (server->stopping.load() || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, say: an idle client makes room, and the
            // connects wait in the backlog meanwhile.
            if (loop->idle.DropOldest()) ++server->counters.idleDropped;
            asio::steady_timer pause(loop->accepting, ACCEPT_PAUSE);
            co_await pause.async_wait(kTuple);
            continue;
        }
        asio::co_spawn(strand, Session(server, std::move(socket)), asio::detached);
    }
}

// The C library keeps what was freed for the next allocation; after a
// burst of large answers that is tens of MB that idle clients never use.
void GiveFreedMemoryBack()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Answers of 100 KB are made and freed by the thousand a second. Left to
// itself, the C library maps the larger buffers afresh and hands freed heap
// back at once, so that each costs page faults and a flush of every
// thread's TLB; kept, they are reused, and GiveFreedMemoryBack returns
// them once the requests are done.
void KeepFreedMemoryForReuse()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
}

Task<void> SweepHops(PxServer *server)
{
    asio::steady_timer tick(server->loop->io);
    uint64_t seen = 0;
    while (!server->stopping.load()) {
        tick.expires_after(std::chrono::milliseconds(500));
        co_await tick.async_wait(kTuple);
        server->loop->hops.Expire();
        // Once the requests since the last time are all done.
        const uint64_t requests = server->counters.requests.load();
        if (requests != seen && server->loop->active.load() == 0) {
            seen = requests;
            GiveFreedMemoryBack();
        }
    }
}

// Enough descriptors for thousands of clients where the system allows it.
void RaiseDescriptorLimit()
{
#ifndef _WIN32
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    // Half for idle clients, the rest for exchanges (two each) and files.
    g_idleBudget = std::clamp<size_t>(static_cast<size_t>(r.rlim_cur) / 2, 64, 16384);
#endif
}

std::string RunMarker()
{
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return std::string("1.1 pxproxy (") + text + ")";
}

}  // namespace

// ---------------------------------------------------------------------------
// The idle sets.

namespace px {

// Whether an idle connection has nothing to read, not even its end: a
// peek that would have to wait (the socket is non-blocking, PxConnect).
bool StillIdle(tcp::socket &s)
{
    char byte;
#ifdef _WIN32
    const bool idle =
        ::recv(s.native_handle(), &byte, 1, MSG_PEEK) == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
#else
    const bool idle = ::recv(s.native_handle(), &byte, 1, MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
    return idle;
}

#ifndef _WIN32
// Enough for a few socket reads' worth in one splice, small enough that
// hundreds of tunnels stay inside the user's pipe allowance.
const int RELAY_PIPE_BYTES = 256 * 1024;

RelayPipe::RelayPipe()
{
    if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) {
        fd[0] = fd[1] = -1;
        return;
    }
    const int size = fcntl(fd[1], F_SETPIPE_SZ, RELAY_PIPE_BYTES);
    capacity = static_cast<size_t>(size > 0 ? size : fcntl(fd[1], F_GETPIPE_SZ));
}

RelayPipe::~RelayPipe()
{
    for (int f : fd)
        if (f >= 0) ::close(f);
}

error_code SpliceStep(int from, int to, RelayPipe &pipe, size_t *inPipe, uint64_t *left, bool *ended, SpliceWait *wait,
                      size_t *moved)
{
    const auto failed = [] { return error_code(errno, boost::system::system_category()); };
    bool readBlocked = false;
    if (!*ended && *left > 0 && *inPipe < pipe.capacity) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(*left, pipe.capacity - *inPipe));
        const ssize_t n = splice(from, nullptr, pipe.fd[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            *inPipe += static_cast<size_t>(n);
            if (*left != NO_LIMIT) *left -= static_cast<uint64_t>(n);
        } else if (n == 0) {
            *ended = true;
        } else if (errno == EAGAIN) {
            readBlocked = true;  // nothing came, or the pipe's slots are full
        } else if (errno != EINTR) {
            return failed();
        }
    }
    if (*inPipe > 0) {
        const ssize_t n = splice(pipe.fd[0], nullptr, to, nullptr, *inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            *inPipe -= static_cast<size_t>(n);
            *moved = static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            *wait = SpliceWait::WRITE;
        } else if (n < 0 && errno != EINTR) {
            return failed();
        }
    }
    if (readBlocked && *inPipe == 0) *wait = SpliceWait::READ;
    return error_code();
}
#endif

std::unique_ptr<Peer> MovedTo(const asio::any_io_executor &to, std::unique_ptr<Peer> from)
{
    error_code ec;
    const auto handle = from->socket.release(ec);
    if (ec) return nullptr;
    auto moved = std::make_unique<Peer>(to);
    moved->socket.assign(tcp::v4(), handle, ec);
    if (ec) return nullptr;
    moved->socket.non_blocking(true, ec);  // for ReadSome
    moved->buffer = std::move(from->buffer);
    return moved;
}

namespace {
bool SameLoop(const asio::any_io_executor &a, const asio::any_io_executor &b)
{
    return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}
}  // namespace

std::unique_ptr<Peer> HopPool::Take(const std::string &key, const asio::any_io_executor &on, bool *dry)
{
    const auto now = Clock::now();
    if (dry) *dry = false;
    bool wasKept = false, found = false;
    for (;;) {
        std::unique_ptr<Peer> peer;
        {
            std::lock_guard<std::mutex> held(lock_);
            wasKept = wasKept || std::find(kept_.begin(), kept_.end(), key) != kept_.end();
            // The newest of this loop's, else the newest of any.
            auto pick = idle_.end();
            for (auto it = idle_.end(); it != idle_.begin();) {
                --it;
                if (it->key != key) continue;
                if (pick == idle_.end()) pick = it;
                if (SameLoop(it->peer->socket.get_executor(), on)) {
                    pick = it;
                    break;
                }
            }
            if (pick == idle_.end()) {
                if (dry) *dry = wasKept && !found;
                return nullptr;
            }
            found = true;
            if (now < pick->until) peer = std::move(pick->peer);
            idle_.erase(pick);
        }
        // Only one still open with nothing waiting on it, not even its end;
        // looked at without the lock, since it asks the system.
        if (!peer || !StillIdle(peer->socket)) continue;
        if (!SameLoop(peer->socket.get_executor(), on)) peer = MovedTo(on, std::move(peer));
        if (peer) return peer;
    }
}

void HopPool::Keep(const std::string &key, std::unique_ptr<Peer> peer, Clock::duration keepFor)
{
    std::lock_guard<std::mutex> held(lock_);
    // Few: each holds a descriptor and the next hop's resources.
    if (idle_.size() >= 64) idle_.pop_front();
    idle_.push_back(Idle{key, std::move(peer), Clock::now() + keepFor});
    if (std::find(kept_.begin(), kept_.end(), key) == kept_.end()) {
        if (kept_.size() >= 8) kept_.erase(kept_.begin());
        kept_.push_back(key);
    }
}

void HopPool::Expire()
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> held(lock_);
    // Kept up to a minute, one the next hop closed would hold its
    // descriptor that long.
    idle_.remove_if([now](const Idle &i) { return now >= i.until || !StillIdle(i.peer->socket); });
}

void HopPool::Clear()
{
    std::lock_guard<std::mutex> held(lock_);
    idle_.clear();
}

bool HopPool::MayOpenAhead(const std::string &key)
{
    std::lock_guard<std::mutex> held(lock_);
    if (idle_.size() >= 64 || std::find(opening_.begin(), opening_.end(), key) != opening_.end()) return false;
    opening_.push_back(key);
    return true;
}

void HopPool::Opened(const std::string &key)
{
    std::lock_guard<std::mutex> held(lock_);
    opening_.erase(std::find(opening_.begin(), opening_.end(), key));
}

void IdleClients::End(Handle h)
{
    h->listed = false;
    waiters_.erase(h->at);
    // It ends on its own strand, where it may still be reading.
    asio::post(h->strand, [h] {
        error_code ec;
        if (h->socket) h->socket->cancel(ec);
    });
}

IdleClients::Handle IdleClients::Add(tcp::socket *socket, asio::any_io_executor strand, size_t budget,
                                     std::atomic<uint64_t> *dropped)
{
    auto h = std::make_shared<Waiter>();
    h->socket = socket;
    h->strand = std::move(strand);
    std::lock_guard<std::mutex> held(lock_);
    while (!waiters_.empty() && waiters_.size() >= budget) {
        End(waiters_.front());
        if (dropped) ++*dropped;
    }
    h->listed = true;
    h->at = waiters_.insert(waiters_.end(), h);
    return h;
}

void IdleClients::Remove(const Handle &h)
{
    {
        std::lock_guard<std::mutex> held(lock_);
        if (h->listed) waiters_.erase(h->at);
        h->listed = false;
    }
    h->socket = nullptr;
}

bool IdleClients::DropOldest()
{
    std::lock_guard<std::mutex> held(lock_);
    if (waiters_.empty()) return false;
    End(waiters_.front());
    return true;
}

size_t IdleClients::Count()
{
    std::lock_guard<std::mutex> held(lock_);
    return waiters_.size();
}

void IdleClients::CloseAll()
{
    std::lock_guard<std::mutex> held(lock_);
    while (!waiters_.empty()) End(waiters_.front());
}

void IdleClients::Forget()
{
    std::lock_guard<std::mutex> held(lock_);
    for (const Handle &h : waiters_) h->listed = false;
    waiters_.clear();
}

}  // namespace px

// ---------------------------------------------------------------------------
// The server's life.

namespace {

bool Listen(tcp::acceptor &a, const tcp::endpoint &at, std::string *error)
{
    error_code ec;
    a.open(at.protocol(), ec);
#ifndef _WIN32
    // A rebind despite connections waiting out their close. Windows grants
    // that without an option, and its SO_REUSEADDR would let a second
    // socket take a port a listener holds.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " + ec.message();
        a.close(ec);
        return false;
    }
    return true;
}

}  // namespace

bool PxServerListen(PxServer *server, std::string *error)
{
    RaiseDescriptorLimit();
    KeepFreedMemoryForReuse();
    server->loop = new PxLoop;
    server->loop->via = RunMarker();
    const uint16_t port = server->switches.port;
    const PxText &outer = server->switches.listenAddress;
    error_code bad;
    const auto outerAddress =
        outer.set ? asio::ip::make_address_v4(outer.value, bad) : asio::ip::address_v4::loopback();
    if (bad) {
        *error = "cannot listen on " + outer.value + ": " + bad.message();
        return false;
    }
    // The wildcard takes in the loopback, which a second socket could not
    // share; any other address is listened on besides it.
    const bool wildcard = outerAddress.is_unspecified();
    if (!Listen(server->loop->acceptor, tcp::endpoint(wildcard ? outerAddress : asio::ip::address_v4::loopback(), port),
                error))
        return false;
    if (!wildcard && !outerAddress.is_loopback() &&
        !Listen(server->loop->outer, tcp::endpoint(outerAddress, port), error)) {
        error_code ec;
        server->loop->acceptor.close(ec);
        return false;
    }
    server->outerAddress = outer.set ? OsParseIPv4(outer.value.c_str()) : 0;
    return true;
}

boost::asio::any_io_executor PxForwardingExecutor(PxLoop *loop)
{
    if (!PX_OWN_CONTROL_LOOP) return asio::make_strand(loop->io);
    const uint32_t n = loop->turn.fetch_add(1, std::memory_order_relaxed) % (loop->more.size() + 1);
    return n == 0 ? loop->io.get_executor() : loop->more[n - 1]->get_executor();
}

// As many forwarding threads as this process may use CPUs, 2 to 4.
int ForwardingThreads()
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
#if !defined(_WIN32) && defined(CPU_COUNT)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::clamp(static_cast<int>(cores), 2, LOOP_THREADS_MAX);
}

bool PxServerStart(PxServer *server)
{
    PxLoop *loop = server->loop;
#ifndef _WIN32
    // A splice into a socket whose peer left raises SIGPIPE (sends say
    // MSG_NOSIGNAL; splice cannot): the relay sees EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    asio::co_spawn(loop->accepting, Accept(server, loop->acceptor), asio::detached);
    if (loop->outer.is_open()) asio::co_spawn(loop->accepting, Accept(server, loop->outer), asio::detached);
    asio::co_spawn(loop->io, SweepHops(server), asio::detached);
    auto signals = std::make_shared<asio::signal_set>(loop->io, SIGINT, SIGTERM);
#ifdef SIGHUP
    signals->add(SIGHUP);
#endif
    signals->async_wait([server, signals](const error_code &ec, int) {
        if (!ec && server->signalEvent) OsSetEvent(server->signalEvent);
    });
    loop->signals = signals;
    const int threads = ForwardingThreads();
    try {
        for (int i = 1; PX_OWN_CONTROL_LOOP && i < threads; ++i)
            loop->more.push_back(std::make_unique<asio::io_context>(1));
        // A loop of its own runs until it is stopped, with or without work;
        // a timer makes its reactor now, so that its descriptors are open
        // from the start rather than from its first connection on.
        for (auto &l : loop->more) {
            loop->guards.push_back(asio::make_work_guard(*l));
            asio::steady_timer made(*l);
        }
        loop->threads.emplace_back([loop] { loop->io.run(); });
        for (auto &l : loop->more) loop->threads.emplace_back([l = l.get()] { l->run(); });
        for (int i = 1; !PX_OWN_CONTROL_LOOP && i < threads; ++i)
            loop->threads.emplace_back([loop] { loop->io.run(); });
        if (PX_OWN_CONTROL_LOOP) loop->threads.emplace_back([loop] { loop->control.run(); });
    } catch (const std::system_error &) {
        return !loop->threads.empty();
    }
    return true;
}

bool PxServerStop(PxServer *server, uint32_t waitMs)
{
    PxLoop *loop = server->loop;
    if (!loop) return true;
    server->stopping.store(true);
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(loop->accepting, [loop, closed] {
        error_code ec;
        loop->acceptor.close(ec);
        loop->outer.close(ec);
        loop->idle.CloseAll();
        loop->hops.Clear();
        closed->set_value();
    });
    asio::post(loop->io, [loop] {
        error_code ec;
        if (loop->signals) loop->signals->cancel(ec);  // on the loop it waits on
    });
    closed->get_future().wait_for(std::chrono::milliseconds(waitMs));
    // Requests being served may finish meanwhile.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (loop->active.load() != 0 && Clock::now() < deadline) OsSleep(5);
    loop->io.stop();
    for (auto &l : loop->more) l->stop();
    loop->control.stop();
    for (std::thread &t : loop->threads)
        if (t.joinable()) t.join();
    loop->threads.clear();
    return true;
}

void PxServerDestroy(PxServer *server)
{
    delete server->loop;
    server->loop = nullptr;
}

bool PxIsOwnAddress(const PxServer *server, uint32_t address, uint16_t port)
{
    // 0.0.0.0 reaches the loopback listeners too.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&address);
    return port == server->switches.port && ((b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) || address == 0 ||
                                             (server->outerAddress != 0 && address == server->outerAddress));
}

std::string PxStatusText(PxServer *server)
{
    const PxSwitches &w = server->switches;
    std::string out;
    PxStatusNumber(&out, "pid", OsGetCurrentProcessId());
    PxStatusNumber(&out, "port", w.port);
    if (w.hasHost) PxStatusNumber(&out, "host_pid", w.hostPid);
    PxStatusLine(&out, "version", PxVersionText());
    PxStatusLine(&out, "start_time", PxFormatIsoTime(server->startedUnix));
    PxStatusNumber(
        &out, "uptime_seconds",
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - server->startedAt).count());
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
    {
        std::lock_guard<std::mutex> held(server->lock);
        PxSettingsStatus(server->settings, w, &out);
        if (*server->lastConfigureForm) PxStatusLine(&out, "configure_form", server->lastConfigureForm);
    }
    const PxCounters &n = server->counters;
    auto number = [&out](const char *key, const std::atomic<uint64_t> &v) {
        PxStatusNumber(&out, key, static_cast<int64_t>(v.load()));
    };
    number("requests", n.requests);
    number("heartbeats", n.heartbeats);
    if (server->heartbeatsFallSilent) number("heartbeats_unanswered", n.heartbeatsUnanswered);
    number("configures_accepted", n.configuresAccepted);
    number("configures_refused", n.configuresRefused);
    number("configures_parent_failed", n.configuresParentFailed);
    number("status_requests", n.statusRequests);
    number("forwarded", n.forwarded);
    number("refused", n.refused);
    number("cache_hits", n.cacheHits);
    number("bad_requests", n.badRequests);
    number("control_refused", n.controlRefused);
    number("loops_refused", n.loopsRefused);
    number("idle_dropped", n.idleDropped);
    PxStatusNumber(&out, "waiting_connections", static_cast<int64_t>(server->loop->idle.Count()));
    number("forward_active", server->loop->active);
    if (server->accessLog) {
        number("access_log_lines", server->accessLog->written);
        number("access_log_dropped", server->accessLog->dropped);
    }
    if (server->admission)
        for (int i = 0; i < PX_ADMIT_RESULTS; ++i)
            PxStatusNumber(&out, (std::string("link_") + PxAdmitName(i)).c_str(),
                           static_cast<int64_t>(server->admission->counts[i].load()));
    if (server->push) PxPushStatus(server, &out);
    if (lastFlush != PX_FLUSH_NOTHING) PxStatusLine(&out, "stats_flush", PxStatsFlushName(lastFlush));
    PxStatusNumber(&out, "stats_writes", static_cast<int64_t>(statsWrites));
    return out;
}

std::string PxMetricsOf(PxServer *server)
{
    PxMetricsFigures f;
    {
        // On the files' thread: it may wait while the file grows.
        std::lock_guard<std::mutex> held(server->cacheLock);
        const PxCache &c = server->cache;
        f.cacheOpen = PxCacheIsOpen(c);
        f.cacheEntries = PxCacheEntryCount(c);
        f.cacheBytes = PxCacheBytesUsed(c);
        f.cacheLimit = c.limit;
    }
    const PxCounters &n = server->counters;
    f.hits = n.cacheHits.load();
    f.misses = n.cacheMisses.load();
    f.revalidated = n.revalidated.load();
    f.ruleRefused = n.ruleRefused.load();
    f.loopsRefused = n.loopsRefused.load();
    for (int i = 0; i < PxRefusals::KINDS; ++i) f.refusals[i] = n.refusals.counts[i].load();
    f.forwarded = n.forwarded.load();
    const auto total = [server](int counter) { return server->stats.totals[counter].load(); };
    f.requestBytes = total(PX_STAT_REQUEST_BYTES);
    f.clientBytes = total(PX_STAT_CLIENT_BYTES);
    f.nextHopBytes = total(PX_STAT_PARENT_BYTES);
    f.sentOriginal = total(PX_STAT_SENT_ORIGINAL);
    f.sentCompressed = total(PX_STAT_SENT_COMPRESSED);
    f.receivedOriginal = total(PX_STAT_LINK_ORIGINAL);
    f.receivedCompressed = total(PX_STAT_LINK_COMPRESSED);
    f.activeConnections = server->loop->active.load();
    f.idleConnections = server->loop->idle.Count();
    f.tunnels = n.tunnelsOpen.load();
    f.heartbeats = n.heartbeats.load();
    f.configuresAccepted = n.configuresAccepted.load();
    f.configuresRefused = n.configuresRefused.load();
    f.configuresParentFailed = n.configuresParentFailed.load();
    if (PxAccessLog *log = server->accessLog) {
        f.accessLogWritten = log->written.load();
        f.accessLogDropped = log->dropped.load();
    }
    if (server->admission) {
        f.admitting = true;
        for (int i = 0; i < PX_ADMIT_RESULTS; ++i) f.admissions[i] = server->admission->counts[i].load();
    }
    if (server->push) PxPushFigures(server, &f);
    PxReadLatency(n.forwardLatency, &f);
    return PxMetricsText(f);
}
