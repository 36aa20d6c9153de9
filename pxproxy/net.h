// The event loop's pieces that both the server and the forwarding use:
// sockets with deadlines, strict heads read through the HTTP parser, and
// the server's loop state. Only server.cpp and forward.cpp include it, since
// each file that does takes long to compile.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "http_glue.h"
#include "server.h"

namespace px {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
template <class T>
using Task = asio::awaitable<T>;
using Strand = asio::strand<asio::io_context::executor_type>;

// What sockets carry at once: large enough that a download moves in a few
// system calls per MiB.
const size_t RELAY_BYTES = 256 * 1024;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs op (an awaitable of a tuple starting with an error code) and gives
// up at deadline: its error is then timed_out.
template <class Op>
auto Within(Op op, Clock::time_point deadline) -> Task<decltype(std::declval<Op>().await_resume())>
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (std::move(op) || timer.async_wait(kTuple));
    using Result = decltype(std::declval<Op>().await_resume());
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    Result late{};
    std::get<0>(late) = asio::error::timed_out;
    co_return late;
}

// One side of an exchange: its socket and what was read past the last
// message parsed on it.
struct Peer {
    tcp::socket socket;
    beast::flat_buffer buffer;
    explicit Peer(tcp::socket s) : socket(std::move(s)) {}
    template <class Executor>
    explicit Peer(const Executor &e) : socket(e)
    {
    }
};

// Work that never has to wait (a relay whose both sockets are ready, a
// body that decodes to far more than it is) would keep its thread from
// everything else on it: after each large step it takes turns.
inline Task<void> TakeTurn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Writes all of the buffers by deadline. Most sends fit the socket's
// buffer: on a non-blocking socket they go at once, and only what is left
// waits, with its timer.
template <class Buffers>
Task<error_code> Send(tcp::socket &s, const Buffers &buffers, Clock::time_point deadline)
{
    beast::buffers_suffix<Buffers> rest(buffers);
#ifndef _WIN32
    if (s.non_blocking()) {
        error_code ec;
        const size_t n = s.write_some(buffers, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        rest.consume(ec ? 0 : n);
        if (beast::buffer_bytes(rest) == 0) co_return error_code();
    }
#endif
    auto [ec, n] = co_await Within(asio::async_write(s, rest, kTuple), deadline);
    (void)n;
    co_return ec;
}

inline Task<error_code> Send(tcp::socket &s, const std::string &text, Clock::time_point deadline)
{
    co_return co_await Send(s, asio::buffer(text), deadline);
}

// Reads what has come, at most `most` bytes, into peer.buffer by deadline.
// With waitFirst it waits for bytes before it takes a buffer, so that the
// thousands of connections that wait for their next head hold none; else it
// reads at once and waits only when nothing is there. Windows reads with a
// small buffer instead: its completion ports have no cheap wait for bytes.
inline Task<std::tuple<error_code, size_t>> ReadSome(Peer &peer, size_t most, Clock::time_point deadline,
                                                     bool waitFirst)
{
#ifdef _WIN32
    auto [ec, n] = co_await Within(
        peer.socket.async_read_some(peer.buffer.prepare(waitFirst ? std::min<size_t>(most, 4096) : most), kTuple),
        deadline);
    peer.buffer.commit(ec ? 0 : n);
    co_return std::tuple<error_code, size_t>{ec, ec ? 0 : n};
#else
    for (;;) {
        if (!waitFirst) {
            error_code ec;
            // Sockets of the loop are in non-blocking mode (Session, PxConnect):
            // this read never waits.
            const size_t n = peer.socket.read_some(peer.buffer.prepare(most), ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                peer.buffer.commit(ec ? 0 : n);
                co_return std::tuple<error_code, size_t>{ec, ec ? 0 : n};
            }
        }
        waitFirst = false;
        auto [ec] = co_await Within(peer.socket.async_wait(tcp::socket::wait_read, kTuple), deadline);
        if (ec) co_return std::tuple<error_code, size_t>{ec, 0};
    }
#endif
}

// Reads into peer.buffer until it holds a whole head within limit bytes,
// by deadline, and hands it to the parser (TakeHead); what follows the
// head stays in the buffer. *sent tells whether any byte came.
template <class Parser>
Task<HeadEnd> ReadHead(Peer &peer, Parser &parser, size_t limit, Clock::time_point deadline, bool *sent = nullptr,
                       uint64_t *headBytes = nullptr)
{
    size_t searched = 0;
    for (;;) {
        const auto data = peer.buffer.data();
        const std::string_view text(static_cast<const char *>(data.data()), data.size());
        if (sent) *sent = *sent || !text.empty();
        size_t length = 0;
        const HeadEnd taken = TakeHead(text, searched, parser, &length);
        if (taken == HeadEnd::OK) {
            peer.buffer.consume(length);
            if (headBytes) *headBytes += length;
        }
        if (taken != HeadEnd::MORE) co_return taken;
        searched = text.size();
        if (text.size() > limit) co_return HeadEnd::TOO_LARGE;
        // Small steps, and no buffer before bytes come: thousands of clients
        // may wait here at once.
        auto [ec, n] = co_await ReadSome(peer, 4096, deadline, text.empty());
        (void)n;
        if (ec == asio::error::timed_out) co_return HeadEnd::TIMEOUT;
        if (ec) co_return text.empty() ? HeadEnd::CLOSED : HeadEnd::BROKEN;
    }
}

// How much to read of a body at once: what is left of it when its length
// is known, else a piece that grows as the pieces fill, so that small
// answers take small buffers and downloads large ones.
template <bool isRequest>
size_t PieceSize(const http::parser<isRequest, http::buffer_body> &parser, size_t last)
{
    if (const auto left = parser.content_length_remaining())
        return static_cast<size_t>(std::clamp<uint64_t>(*left, 1, RELAY_BYTES));
    return std::clamp<size_t>(last * 2, 16 * 1024, RELAY_BYTES);
}

// The next piece of a message's body into out (at most RELAY_BYTES). An
// empty piece with no error: the body has ended. Each read waits up to
// idle for its bytes.
template <bool isRequest>
Task<error_code> ReadBody(Peer &peer, http::parser<isRequest, http::buffer_body> &parser, std::string *out,
                          Clock::duration idle, uint64_t *wire)
{
    out->resize(PieceSize(parser, out->capacity()));
    for (;;) {
        if (parser.is_done()) {
            out->clear();
            co_return error_code();
        }
        auto &body = parser.get().body();
        body.data = out->data();
        body.size = out->size();
        error_code ec;
        // One put may take only a chunk's size line: go on while it moves.
        while (peer.buffer.size() > 0 && !parser.is_done()) {
            const size_t used = parser.put(peer.buffer.data(), ec);
            peer.buffer.consume(used);
            *wire += used;
            if (ec == http::error::need_buffer) {
                ec = {};
                break;
            }
            if (ec || used == 0 || parser.get().body().size == 0) break;
        }
        const size_t made = out->size() - parser.get().body().size;
        if (ec && ec != http::error::need_more) co_return ec;
        if (made > 0 || parser.is_done()) {
            out->resize(made);
            co_return error_code();
        }
        // What waits unparsed here is a chunk's size line or the trailers,
        // which the parser takes only whole: past a head's worth they are a
        // flood that would grow the buffer without end.
        if (peer.buffer.size() > PX_HEAD_LIMIT) co_return http::error::header_limit;
        auto [rec, n] = co_await ReadSome(peer, out->size(), Clock::now() + idle, false);
        (void)n;
        if (rec == asio::error::eof && parser.need_eof()) {
            parser.put_eof(rec);
            if (rec) co_return rec;
            continue;
        }
        if (rec) co_return rec;
    }
}

// Raw relay: bytes from one socket to the other as they are, up to limit
// (or to from's end when limit is NO_LIMIT), each wait ending at the
// deadline that deadline() gives then; counted(n) after every n that went
// on. On Linux the bytes go through a pipe with splice(2) and never enter
// user space; elsewhere through one buffer. From's end is eof (no error
// when there was no limit).
const uint64_t NO_LIMIT = ~uint64_t(0);

#ifndef _WIN32
// A pipe of the relay's own, non-blocking both ends.
struct RelayPipe {
    int fd[2] = {-1, -1};
    size_t capacity = 0;
    RelayPipe();
    ~RelayPipe();
    RelayPipe(const RelayPipe &) = delete;
    RelayPipe &operator=(const RelayPipe &) = delete;
};
// One step each way; what stopped it, if anything, in *wait.
enum class SpliceWait { NONE, READ, WRITE };
error_code SpliceStep(int from, int to, RelayPipe &pipe, size_t *inPipe, uint64_t *left, bool *ended, SpliceWait *wait,
                      size_t *moved);
#endif

template <class Deadline, class Counted>
Task<error_code> RelayRaw(tcp::socket &from, tcp::socket &to, uint64_t limit, Deadline deadline, Counted counted)
{
#ifndef _WIN32
    RelayPipe pipe;
    if (pipe.fd[0] < 0) co_return error_code(errno, boost::system::system_category());
    size_t inPipe = 0, unbroken = 0;
    uint64_t left = limit;
    bool ended = false;
    for (;;) {
        SpliceWait wait = SpliceWait::NONE;
        size_t moved = 0;
        const error_code ec =
            SpliceStep(from.native_handle(), to.native_handle(), pipe, &inPipe, &left, &ended, &wait, &moved);
        if (moved) counted(moved);
        if (ec) co_return ec;
        if (inPipe == 0 && (ended || left == 0))
            co_return ended &&limit != NO_LIMIT ? error_code(asio::error::eof) : error_code();
        if (wait == SpliceWait::NONE) {
            unbroken += moved;
            if (unbroken >= RELAY_BYTES) {
                unbroken = 0;
                co_await TakeTurn();
            }
            continue;
        }
        unbroken = 0;
        tcp::socket &s = wait == SpliceWait::READ ? from : to;
        const auto type = wait == SpliceWait::READ ? tcp::socket::wait_read : tcp::socket::wait_write;
        for (;;) {
            const Clock::time_point until = deadline();
            auto [wec] = co_await Within(s.async_wait(type, kTuple), until);
            // A deadline that moved meanwhile (the tunnel's other way) waits on.
            if (wec == asio::error::timed_out && Clock::now() < deadline()) continue;
            if (wec) co_return wec;
            break;
        }
    }
#else
    std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(limit, RELAY_BYTES)));
    for (uint64_t left = limit; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        error_code ec;
        size_t n = 0;
        for (;;) {
            std::tie(ec, n) =
                co_await Within(from.async_read_some(asio::buffer(chunk.data(), want), kTuple), deadline());
            if (ec == asio::error::timed_out && Clock::now() < deadline()) continue;
            break;
        }
        if (ec == asio::error::eof && limit == NO_LIMIT) co_return error_code();
        if (ec) co_return ec;
        if (error_code w = co_await Send(to, asio::buffer(chunk.data(), n), deadline())) co_return w;
        counted(n);
        if (limit != NO_LIMIT) left -= n;
    }
    co_return error_code();
#endif
}

// Idle next-hop connections, by the host name and port they were opened
// for, newest last; a request without a body to the same place takes one.
// Each is kept for its own time: briefly for an origin, as long as the
// parent allows for the parent.
class HopPool {
public:
    // *dry (when given): none was there for key, not even one the next hop
    // had closed, though one was kept for it before. One of the loop that
    // runs `on` comes first; another is moved to it.
    std::unique_ptr<Peer> Take(const std::string &key, const asio::any_io_executor &on, bool *dry = nullptr);
    void Keep(const std::string &key, std::unique_ptr<Peer> peer, Clock::duration keepFor);
    void Expire();  // closes those past their time, or that the next hop closed
    void Clear();
    // One connection at a time is opened ahead for a key: true when this
    // caller may open it, until Opened().
    bool MayOpenAhead(const std::string &key);
    void Opened(const std::string &key);

private:
    struct Idle {
        std::string key;
        std::unique_ptr<Peer> peer;
        Clock::time_point until;
    };
    std::mutex lock_;
    std::list<Idle> idle_;
    std::vector<std::string> opening_;
    std::vector<std::string> kept_;  // keys kept for lately, newest last, a few
};

// The same connection under a socket of the loop that runs `to`, with what
// was read past its last message; null when it cannot move.
std::unique_ptr<Peer> MovedTo(const asio::any_io_executor &to, std::unique_ptr<Peer> from);

// Client connections that wait for their next head: past the budget the
// one that waited longest is closed, so that new clients always get in.
class IdleClients {
public:
    struct Waiter {
        tcp::socket *socket;  // null once its client went on (its strand only)
        asio::any_io_executor strand;
        bool listed = false;  // under the lock
        std::list<std::shared_ptr<Waiter>>::iterator at;
    };
    using Handle = std::shared_ptr<Waiter>;
    // Adds a waiter; past budget, the longest waiting one is ended first.
    Handle Add(tcp::socket *socket, asio::any_io_executor strand, size_t budget, std::atomic<uint64_t> *dropped);
    // On the waiter's strand, once its head came or it ended.
    void Remove(const Handle &h);
    bool DropOldest();
    size_t Count();
    void CloseAll();
    // Lets go of every waiter without a word, once the loops have stopped.
    void Forget();

private:
    void End(Handle h);  // under the lock; a copy, since it leaves the list
    std::mutex lock_;
    std::list<Handle> waiters_;
};

}  // namespace px

// The loop and what it holds. The state its coroutines use comes first,
// so that it outlives the loop, whose end destroys the coroutines left.
// Connections are accepted, and their first head read, on a loop with a
// thread of its own, so that a heartbeat's answer never waits behind
// relays; a proxy request moves its connection to the forwarding loop. A
// socket of a Windows completion port cannot move to another: there the
// one loop does both.
#ifdef _WIN32
inline constexpr bool PX_OWN_CONTROL_LOOP = false;
#else
inline constexpr bool PX_OWN_CONTROL_LOOP = true;
#endif

struct PxLoop {
    px::HopPool hops;
    px::IdleClients idle;
    std::atomic<uint64_t> active{0};  // requests being served now
    std::string via;                  // our Via entry, with this run's marker
    // Forwarding. Where connections can move between loops (Linux), each
    // forwarding thread runs a loop of its own, io the first, and a
    // connection stays on one: its steps never wait for another thread or
    // go through a strand. Windows runs io on all of them.
    boost::asio::io_context io{PX_OWN_CONTROL_LOOP ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT};
    std::vector<std::unique_ptr<boost::asio::io_context>> more;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;  // more's
    std::atomic<uint32_t> turn{0};  // the loop the next connection goes to
    boost::asio::io_context control{1};
    boost::asio::io_context &accepting = PX_OWN_CONTROL_LOOP ? control : io;
    boost::asio::ip::tcp::acceptor acceptor{accepting};
    boost::asio::ip::tcp::acceptor outer{accepting};  // -b's address, besides the loopback
    std::shared_ptr<boost::asio::signal_set> signals;
    std::vector<std::thread> threads;  // the forwarding loop's, then the control loop's
    // Control requests that may wait on a file (status while the cache
    // grows, a counters flush) run here, never on the loop's threads.
    boost::asio::thread_pool files{1};

    // The pool and the waiters outlive the loops, but the sockets and
    // strands they hold are the loops': they go while the loops are still
    // there, whether or not the stop had time to close them.
    ~PxLoop()
    {
        hops.Clear();
        idle.Forget();
    }
};

// Where a client connection to be forwarded goes: the next loop in turn.
boost::asio::any_io_executor PxForwardingExecutor(PxLoop *loop);

// The exchange of one proxy request whose head was read (forward.cpp):
// true when the client connection stays open for the next one.
// client: its address, network order.
px::Task<bool> PxForward(PxServer *server, px::Peer &client, uint32_t peer, px::Request &parser,
                         const PxRequest &request);
// An answer of the proxy's own on a connection it then closes; note
// takes it down for the access log with the result given.
// fields: more header lines, each ending in CR LF.
px::Task<void> PxRefuse(PxServer *server, px::Peer &client, int status, const char *reason, const std::string &body,
                        PxAccessNote &note, const char *result, const std::string &fields = "");
// Connects to address:port by deadline, if the destination rule allows it.
px::Task<px::error_code> PxConnect(PxServer *server, px::tcp::socket &s, uint32_t address, uint16_t port,
                                   px::Clock::time_point deadline);
