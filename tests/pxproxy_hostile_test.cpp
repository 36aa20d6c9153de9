// pxproxy between a hostile local client and a careless origin: bytes one
// reader takes for a line end and another does not, bodies where none are
// looked for, clients that never read, connections that sit for ever and
// requests that would come back to the proxy itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../pxproxy/web/codecs.h"
#include "proxy_support.h"
#include "test_support.h"
#include "web_origin.h"

namespace {

using test::Answer;
using test::FieldOf;
using test::Proxy;

// An origin as lax as many are: a line ends at LF, with or without CR,
// and each request head gets the answer `answer` makes of it (its path
// and the head as it came). It keeps its connections and records the heads.
struct LaxOrigin {
    OsSocket listener = OS_INVALID_SOCKET;
    uint16_t port = 0;
    std::function<std::string(const std::string &path, const std::string &head)> answer;
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::vector<std::string> heads;
    std::vector<std::thread> threads;
    std::thread acceptor;

    explicit LaxOrigin(std::function<std::string(const std::string &, const std::string &)> a) : answer(std::move(a))
    {
        listener = OsTcpSocket();
        if (!OsBind(listener, test::LOOPBACK, 0) || !OsListen(listener, 64)) return;
        port = OsSocketPort(listener);
        acceptor = std::thread([this] {
            while (!quit.load()) {
                if (OsWaitReadable(listener, 100) != 1) continue;
                OsSocket c = OsAccept(listener);
                if (c == OS_INVALID_SOCKET) continue;
                std::lock_guard<std::mutex> held(lock);
                threads.emplace_back([this, c] { Serve(c); });
            }
        });
    }
    ~LaxOrigin()
    {
        quit = true;
        if (acceptor.joinable()) acceptor.join();
        for (std::thread &t : threads) t.join();
        OsCloseSocket(listener);
    }
    void Serve(OsSocket c)
    {
        std::string buffered;
        while (!quit.load()) {
            size_t end;
            while ((end = buffered.find("\n\n")) == std::string::npos &&
                   (end = buffered.find("\n\r\n")) == std::string::npos) {
                if (quit.load()) break;
                const int r = OsWaitReadable(c, 100);
                char chunk[4096];
                const int n = r == 1 ? OsRecv(c, chunk, sizeof chunk) : 0;
                if (r < 0 || (r == 1 && n <= 0)) {
                    OsCloseSocket(c);
                    return;
                }
                buffered.append(chunk, static_cast<size_t>(n));
            }
            if (quit.load()) break;
            const size_t after = buffered[end + 1] == '\n' ? end + 2 : end + 3;
            const std::string head = buffered.substr(0, after);
            buffered.erase(0, after);
            const size_t sp = head.find(' ');
            const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
            {
                std::lock_guard<std::mutex> held(lock);
                heads.push_back(head);
            }
            // An empty answer: the request was taken and the connection dropped.
            const std::string a = answer(path, head);
            if (a.empty() || !test::SendAll(c, a)) break;
        }
        OsCloseSocket(c);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> held(lock);
        return heads.size();
    }
    size_t CountOf(const std::string &method)
    {
        std::lock_guard<std::mutex> held(lock);
        return static_cast<size_t>(std::count_if(heads.begin(), heads.end(), [&method](const std::string &h) {
            return h.compare(0, method.size() + 1, method + " ") == 0;
        }));
    }
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

std::string Cacheable(const std::string &body, const std::string &fields = "")
{
    return "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           fields + "\r\n" + body;
}

// The answer to the first request on a connection of its own.
Answer AskOnce(uint16_t port, const std::string &request)
{
    OsSocket s = test::Connect(port);
    std::string buffered;
    Answer a = test::SendAll(s, request) ? test::ReadAnswer(s, &buffered) : Answer();
    OsCloseSocket(s);
    return a;
}

class PxHostile : public ::testing::Test {
protected:
    Proxy p;
    void Begin(const std::string &switches = "") { ASSERT_TRUE(test::Start(&p, test::NewDir("hostile"), switches)); }
};

// A request whose fields hold a stray line end or a control byte is
// refused whole: nothing of it reaches the origin, so an origin that ends
// lines at LF cannot be made to read a second request out of it, answer a
// pooled connection twice and have another client's URL cached with the
// smuggled answer.
TEST_F(PxHostile, StrayLineEndsAndControlBytesInARequestAreRefusedNotForwarded)
{
    LaxOrigin origin([](const std::string &path, const std::string &) { return Cacheable("page " + path); });
    ASSERT_NE(0, origin.port);
    Begin();
    const std::string get = "GET " + origin.Url("/attack") + " HTTP/1.1\r\nHost: x\r\n";
    const std::string smuggled = "GET /slow HTTP/1.1\nHost: x\n";
    const struct Case {
        const char *what;
        std::string request;
    } cases[] = {
        {"bare LF in a value", get + "X: a\n\n" + smuggled + "\r\n"},
        {"bare LF ends the head", "GET " + origin.Url("/attack") + " HTTP/1.1\nHost: x\n\n" + smuggled + "\n"},
        {"bare CR in a value", get + "X: a\rb\r\n\r\n"},
        {"NUL in a value", get + std::string("X: a\0b\r\n\r\n", 11)},
        {"control byte in a value", get + "X: a\x01"
                                          "b\r\n\r\n"},
        {"control byte in the target", "GET " + origin.Url("/a\x01") + " HTTP/1.1\r\n\r\n"},
        {"space before the colon", get + "X : a\r\n\r\n"},
        {"folded line", get + "X: a\r\n b\r\n\r\n"},
        {"chunk size ended by LF",
         "POST " + origin.Url("/attack") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OsSocket s = test::Connect(p.port);
        std::string buffered;
        ASSERT_TRUE(test::SendAll(s, c.request));
        Answer a = test::ReadAnswer(s, &buffered);
        // The body's bad framing shows only once the head went on; either
        // way the client is told and its connection closed.
        EXPECT_TRUE(a.status == 400 || a.status == 0) << a.head;
        char byte;
        EXPECT_TRUE(OsWaitReadable(s, 5000) == 1 && OsRecv(s, &byte, 1) <= 0) << "closed";
        OsCloseSocket(s);
    }
    EXPECT_EQ(0u, origin.Count() - (origin.Count() > 0 && origin.heads.back().find("POST") == 0 ? 1 : 0))
        << "only the chunked POST's head may have gone on";
    // Another client's request on the pooled connection gets its own answer,
    // now and from the cache.
    for (int i = 0; i < 2; ++i) {
        Answer victim = AskOnce(p.port, "GET " + origin.Url("/victim") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ("page /victim", victim.body);
    }
}

// What an answer's head holds is checked as strictly: one with a stray line
// end, a folded line, a control byte or a space before a colon reaches
// neither the client nor the cache.
TEST_F(PxHostile, MalformedAnswerHeadsAreNeitherPassedOnNorKept)
{
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nX: a\nSet-Cookie: forged\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nX : a\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nX: a\r\n b\r\nContent-Length: 2\r\n\r\nok",
        std::string("HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nX: a\0\r\nContent-Length: 2\r\n\r\nok", 73),
    };
    LaxOrigin origin([&answers](const std::string &path, const std::string &) {
        return answers[static_cast<size_t>(path[1] - '0')];
    });
    ASSERT_NE(0, origin.port);
    Begin();
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        for (int twice = 0; twice < 2; ++twice) {
            Answer a = AskOnce(p.port, "GET " + origin.Url("/" + std::to_string(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(502, a.status) << a.head;
        }
    }
    EXPECT_EQ(2 * answers.size(), origin.Count()) << "nothing was kept";
    EXPECT_EQ("0", test::Status(p.port)["cache_entries"]);
}

// The request fields an answer varies on are kept with it, and a request
// cannot write a forged head into that record: a value with a line end is
// refused, and a kept answer is served only to requests with equal values.
TEST_F(PxHostile, VaryValuesCannotForgeAKeptAnswer)
{
    LaxOrigin origin([](const std::string &, const std::string &head) {
        const size_t at = head.find("X-Lang: ");
        const std::string lang = at == std::string::npos ? "" : head.substr(at + 8, head.find('\r', at) - at - 8);
        return Cacheable("lang " + lang, "Vary: X-Lang\r\n");
    });
    ASSERT_NE(0, origin.port);
    Begin();
    const std::string get = "GET " + origin.Url("/v") + " HTTP/1.1\r\nHost: x\r\n";
    const std::string forged = "en\n\nHTTP/1.1 200 OK\nContent-Length: 6\n\nforged";
    EXPECT_EQ(400, AskOnce(p.port, get + "X-Lang: " + forged + "\r\n\r\n").status);
    EXPECT_EQ("lang en", AskOnce(p.port, get + "X-Lang: en\r\n\r\n").body);
    Answer hit = AskOnce(p.port, get + "X-Lang: en\r\n\r\n");
    EXPECT_EQ("lang en", hit.body);
    EXPECT_EQ("HIT", FieldOf(hit.head, "X-Cache"));
    EXPECT_EQ("lang de", AskOnce(p.port, get + "X-Lang: de\r\n\r\n").body);
    EXPECT_EQ(2u, origin.Count());
}

// A GET with a body is not answered from the cache: its body goes on with
// it and is never read as a request of its own.
TEST_F(PxHostile, GetWithABodyGoesOnWithItsBody)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    Begin();
    EXPECT_EQ(test::OriginText("/text/kept"),
              AskOnce(p.port, "GET " + origin.Url("/text/kept") + " HTTP/1.1\r\n\r\n").body);
    const std::string inner = "GET " + origin.Url("/text/inner") + " HTTP/1.1\r\n\r\n";
    OsSocket s = test::Connect(p.port);
    std::string buffered;
    ASSERT_TRUE(test::SendAll(s, "GET " + origin.Url("/text/kept") + " HTTP/1.1\r\nContent-Length: " +
                                     std::to_string(inner.size()) + "\r\n\r\n" + inner));
    Answer a = test::ReadAnswer(s, &buffered);
    EXPECT_EQ(test::OriginText("/text/kept"), a.body);
    EXPECT_EQ("", FieldOf(a.head, "X-Cache")) << "not from the cache";
    EXPECT_EQ(2, origin.Hits("/text/kept"));
    EXPECT_EQ(inner, origin.Body("/text/kept"));
    Answer none = test::ReadAnswer(s, &buffered, "GET", 500);
    EXPECT_FALSE(none.complete) << "the body was taken as a request: " << none.head;
    EXPECT_EQ(0, origin.Hits("/text/inner"));
    OsCloseSocket(s);
}

// Clients that pipeline a large answer and a heartbeat and read nothing
// hold up nobody: the library's heartbeat and other clients are answered
// at once. (The sizes vary so that, whatever the socket buffers hold, for
// some of them the answer fits and the heartbeat's answer does not.)
TEST_F(PxHostile, ClientsThatNeverReadStallNoOne)
{
    LaxOrigin origin([](const std::string &path, const std::string &) {
        return path.compare(0, 5, "/big/") == 0 ? Cacheable(std::string(std::stoul(path.substr(5)) * 1024, 'b'))
                                                : Cacheable("page " + path);
    });
    ASSERT_NE(0, origin.port);
    Begin();
    std::vector<OsSocket> stuck;
    for (int kib = 512; kib <= 8192; kib += 512) {
        stuck.push_back(test::Connect(p.port));
        ASSERT_TRUE(test::SendAll(stuck.back(), "GET " + origin.Url("/big/" + std::to_string(kib)) +
                                                    " HTTP/1.1\r\n\r\nGET http://127.0.0.1/heartbeat HTTP/1.1\r\n"
                                                    "X-HEARTBEAT: 1\r\n\r\n"));
    }
    ASSERT_TRUE(test::Eventually([&] { return origin.Count() == stuck.size(); }));
    for (int i = 0; i < 5; ++i) {
        const auto before = std::chrono::steady_clock::now();
        const std::string answer =
            test::LibraryExchange(p.port, "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n");
        EXPECT_NE(std::string::npos, answer.find("X-HEARTBEAT: 1")) << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
        EXPECT_EQ("page /other", AskOnce(p.port, "GET " + origin.Url("/other") + " HTTP/1.1\r\n\r\n").body);
    }
    for (OsSocket s : stuck) OsCloseSocket(s);
}

// Tunnels that sit idle hold nothing another request needs: with many
// open, a GET is answered at once.
TEST_F(PxHostile, ManyIdleTunnelsLeaveForwardingFree)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    Begin();
    const int tunnels = 256;
    std::vector<OsSocket> open;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port);
    for (int i = 0; i < tunnels; ++i) {
        open.push_back(
            test::SendRequest(p.port, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
        ASSERT_NE(OS_INVALID_SOCKET, open.back()) << i;
    }
    for (OsSocket s : open) {
        std::string buffered;
        EXPECT_EQ(200, test::ReadAnswer(s, &buffered, "HEAD").status);
    }
    Answer a = AskOnce(p.port, "GET " + origin.Url("/text/after") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(test::OriginText("/text/after"), a.body);
    for (OsSocket s : open) OsCloseSocket(s);
}

// A request that would come back to this proxy is refused without going
// round: the proxy as its own parent or tunnel end, and a request whose
// Via already names this run of it, as two proxies set as each other's
// parent send it.
TEST_F(PxHostile, RequestsThatWouldComeBackAreRefused)
{
    p.port = test::FreePort();
    ASSERT_TRUE(test::Start(&p, test::NewDir("self-parent"), test::ParentSwitches(p.port)));
    Answer a = AskOnce(p.port, "GET http://127.0.0.9/page HTTP/1.1\r\n\r\n");
    EXPECT_EQ(403, a.status);
    Proxy plain;
    ASSERT_TRUE(test::Start(&plain, test::NewDir("self-connect")));
    a = AskOnce(plain.port, "CONNECT 127.0.0.1:" + std::to_string(plain.port) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(403, a.status);
    EXPECT_EQ("1", test::Status(plain.port)["loops_refused"]);

    // Two proxies, each the other's parent.
    Proxy first, other;
    other.port = test::FreePort();
    ASSERT_TRUE(test::Start(&first, test::NewDir("loop-a"), test::ParentSwitches(other.port)));
    ASSERT_TRUE(test::Start(&other, test::NewDir("loop-b"), test::ParentSwitches(first.port)));
    a = AskOnce(first.port, "GET http://127.0.0.9/round HTTP/1.1\r\n\r\n");
    EXPECT_EQ(508, a.status) << a.head << a.body;
    EXPECT_EQ("1", test::Status(first.port)["loops_refused"]);
}

// A chunk's size line or the trailers are taken only whole: one that never
// ends is cut off at a head's worth, from a client and from an origin
// alike, rather than kept growing in memory while it comes.
TEST_F(PxHostile, EndlessChunkLinesAndTrailersAreCutOff)
{
    const std::string flood(1024 * 1024, 'a');
    std::string trailers;
    while (trailers.size() < flood.size()) trailers += "X-T: " + std::string(1000, 't') + "\r\n";
    LaxOrigin origin([&](const std::string &path, const std::string &) {
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (path == "/line") return head + "5;" + flood;
        if (path == "/trailers") return head + "5\r\nhello\r\n0\r\n" + trailers;
        return Cacheable("page " + path);
    });
    ASSERT_NE(0, origin.port);
    // Waiting out the idle limit would end them too: it is far off.
    test::ScopedEnvironment idle("PXPROXY_ANSWER_TIMEOUT_MS", "120000");
    Begin();
    const std::string post = "POST " + origin.Url("/p") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct Case {
        const char *what;
        std::string request;
    } cases[] = {
        {"a client's endless chunk extension", post + "5;" + flood},
        {"a client's endless trailers", post + "5\r\nhello\r\n0\r\n" + trailers},
        {"an origin's endless chunk extension", "GET " + origin.Url("/line") + " HTTP/1.1\r\n\r\n"},
        {"an origin's endless trailers", "GET " + origin.Url("/trailers") + " HTTP/1.1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OsSocket s = test::Connect(p.port);
        // The proxy may close while the flood still goes.
        test::SendAll(s, c.request);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::string got = test::ReadToEnd(s, deadline);
        EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "still open: " << got.substr(0, 200);
        EXPECT_EQ(std::string::npos, got.find("\r\n0\r\n\r\n")) << "an end was made up";
        if (c.request[0] == 'P' && !got.empty()) {
            EXPECT_EQ(0u, got.find("HTTP/1.0 400 ")) << got.substr(0, 200);
        }
        OsCloseSocket(s);
    }
    EXPECT_EQ("page /after", AskOnce(p.port, "GET " + origin.Url("/after") + " HTTP/1.1\r\n\r\n").body);
}

// A request whose method may not be repeated goes once: never on a kept
// connection that the origin may have closed after taking it, from which
// it would be sent again.
TEST_F(PxHostile, APostWithoutABodyIsNeverSentTwice)
{
    std::atomic<int> posts{0};
    LaxOrigin origin([&posts](const std::string &path, const std::string &head) {
        // The first POST is taken and its connection dropped unanswered.
        if (head.compare(0, 5, "POST ") == 0 && posts++ == 0) return std::string();
        return Cacheable("page " + path);
    });
    ASSERT_NE(0, origin.port);
    Begin();
    OsSocket s = test::Connect(p.port);
    std::string buffered;
    for (const char *path : {"/warm", "/buy"}) {
        SCOPED_TRACE(path);
        const std::string method = path[1] == 'b' ? "POST " : "GET ";
        ASSERT_TRUE(test::SendAll(s, method + origin.Url(path) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
        Answer a = test::ReadAnswer(s, &buffered);
        if (method == "GET ") {
            EXPECT_EQ("page /warm", a.body);
        } else {
            EXPECT_EQ(502, a.status) << a.head << a.body;
        }
    }
    OsCloseSocket(s);
    EXPECT_EQ(1u, origin.CountOf("POST"));
}

// A body in a coding that is undone for the client, and that ends before
// its coded stream does, is cut off for that client, relayed or from the
// cache: it must not take the part it got for the whole.
TEST_F(PxHostile, ACodedBodyThatEndsEarlyIsNotDecodedIntoAWholeOne)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
    const std::string coded = test::Encoded("gzip", text);
    const std::string half = coded.substr(0, coded.size() / 2);
    origin.Put("/cut", "Content-Type: text/plain\r\nContent-Encoding: gzip\r\nCache-Control: max-age=60\r\n", half);
    Begin();
    const std::string get = "GET " + origin.Url("/cut") + " HTTP/1.1\r\n";
    Answer relayed = AskOnce(p.port, get + "\r\n");
    EXPECT_EQ(200, relayed.status);
    EXPECT_FALSE(relayed.complete) << relayed.body.size() << " of " << text.size() << " bytes taken for whole";
    // A client that takes gzip gets the body as it came, and it is kept.
    Answer coded1 = AskOnce(p.port, get + "Accept-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(coded1.complete);
    EXPECT_EQ(half, coded1.body);
    Answer hit = AskOnce(p.port, get + "\r\n");
    EXPECT_EQ("HIT", FieldOf(hit.head, "X-Cache")) << hit.head;
    EXPECT_FALSE(hit.complete) << hit.body.size() << " of " << text.size() << " bytes taken for whole";
}

// A zstd frame of RLE blocks: four bytes for every 128 KiB it decodes to.
std::string ZstdBomb(size_t blocks)
{
    std::string frame("\x28\xb5\x2f\xfd\x00\x38", 6);  // a 128 KiB window, no size
    for (size_t i = 0; i < blocks; ++i) {
        const uint32_t header = (128u * 1024 << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
        frame += {static_cast<char>(header), static_cast<char>(header >> 8), static_cast<char>(header >> 16), 'z'};
    }
    return frame;
}

// Eight small requests while a loop is busy decoding: each is answered
// within a few seconds, not after the decoding.
void OthersAreAnswered(uint16_t port)
{
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        OsSocket s = test::Connect(port);
        std::string buffered;
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::SendAll(s, "GET http://127.0.0.9/small" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
        Answer a = test::ReadAnswer(s, &buffered, "GET", 10000);
        EXPECT_EQ("page http://127.0.0.9/small" + std::to_string(i), a.body);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
        OsCloseSocket(s);
    }
}

// A parent's answer that decodes to far more than it is, passed on coded
// to a client that takes its coding, is still decoded to count the link's
// bytes; that work takes turns with every other connection of its loop,
// which are all answered meanwhile.
TEST_F(PxHostile, ABombFromTheParentHoldsUpNoOtherClient)
{
    if (!PxCodingAvailable(PxCoding::ZSTD)) GTEST_SKIP() << "no zstd in this build";
    // 160 GiB in 5 MB: it takes its loop half a minute to count.
    const std::string bomb = ZstdBomb(1280 * 1024);
    LaxOrigin parent([&bomb](const std::string &url, const std::string &) {
        if (url.find("/bomb") == std::string::npos) return Cacheable("page " + url);
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: zstd\r\nContent-Length: " +
               std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
    });
    ASSERT_NE(0, parent.port);
    Begin(" -P\"127.0.0.1\" -d" + std::to_string(parent.port) + " -c1");
    OsSocket bombed = test::SendRequest(p.port, "GET http://127.0.0.9/bomb HTTP/1.1\r\nAccept-Encoding: zstd\r\n\r\n");
    ASSERT_NE(OS_INVALID_SOCKET, bombed);
    ASSERT_TRUE(test::Eventually([&] { return parent.Count() == 1; }));
    // More connections than the proxy has loops: some share the bomb's.
    OthersAreAnswered(p.port);
    OsCloseSocket(bombed);
}

// The same bomb pushed by a parent after a page: counting what it was
// before the link's coding takes turns too.
TEST_F(PxHostile, APushedBombHoldsUpNoOtherClient)
{
    if (!PxCodingAvailable(PxCoding::ZSTD)) GTEST_SKIP() << "no zstd in this build";
    // 125 GiB in 4 MB, under a pushed answer's 4 MiB bound.
    const std::string bomb = ZstdBomb(1000 * 1024);
    const std::string style = "http://127.0.0.9/bomb.css";
    LaxOrigin parent([&](const std::string &url, const std::string &) {
        if (url.find("/page") == std::string::npos) return Cacheable("page " + url);
        const std::string html = "<link rel=stylesheet href=/bomb.css>";
        const std::string list = style + "\r\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-PX-Push: follows\r\nContent-Length: " +
               std::to_string(html.size()) + "\r\n\r\n" + html +
               "HTTP/1.1 200 OK\r\nX-PX-Push: list\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" +
               list + "HTTP/1.1 200 OK\r\nX-PX-Push: answer\r\nX-PX-Push-URL: " + style +
               "\r\nContent-Type: text/css\r\nCache-Control: max-age=60\r\nContent-Encoding: zstd\r\n"
               "Content-Length: " +
               std::to_string(bomb.size()) + "\r\n\r\n" + bomb +
               "HTTP/1.1 200 OK\r\nX-PX-Push: end\r\nContent-Length: 0\r\n\r\n";
    });
    ASSERT_NE(0, parent.port);
    Begin(" -P\"127.0.0.1\" -d" + std::to_string(parent.port) + " -c1");
    {
        OsSocket s = test::Connect(p.port);
        std::string buffered;
        ASSERT_TRUE(test::SendAll(s, "GET http://127.0.0.9/page HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(200, test::ReadAnswer(s, &buffered, "GET", 10000).status);
        OsCloseSocket(s);
    }
    // More connections than the proxy has loops: some share the push's.
    OthersAreAnswered(p.port);
}

}  // namespace
