// pxproxy as a web proxy in front of a local origin: kept connections,
// chunked bodies, tunnels, refusals, the cache and the gzip link.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "../pxproxy/web/web.h"
#include "proxy_support.h"
#include "test_support.h"
#include "web_origin.h"

namespace {

using test::Answer;
using test::FieldOf;
using test::Metric;
using test::Proxy;
using test::WebOrigin;

// A client connection to the proxy that carries several requests.
struct Client {
    OsSocket socket = OS_INVALID_SOCKET;
    std::string buffered;
    explicit Client(uint16_t port) : socket(test::Connect(port)) {}
    ~Client()
    {
        if (socket != OS_INVALID_SOCKET) OsCloseSocket(socket);
    }
    Answer Ask(const std::string &request, const std::string &method = "GET")
    {
        if (!test::SendAll(socket, request)) return Answer();
        return test::ReadAnswer(socket, &buffered, method);
    }
    Answer Get(const std::string &url, const std::string &fields = "")
    {
        return Ask("GET " + url + " HTTP/1.1\r\nHost: ignored.example\r\n" + fields + "\r\n");
    }
};

// Whether the proxy closed the connection (nothing more will come).
bool Closed(Client *c)
{
    char byte;
    return OsWaitReadable(c->socket, 5000) == 1 && OsRecv(c->socket, &byte, 1) <= 0;
}

// An origin of the test, and a proxy in a directory of its own in front of it.
class PxForward : public ::testing::Test {
protected:
    WebOrigin origin;
    Proxy p;
    void Begin(const std::string &switches = "")
    {
        ASSERT_NE(0, origin.port);
        ASSERT_TRUE(test::Start(&p, test::NewDir("proxy"), switches));
    }
};

TEST_F(PxForward, KeepsBothConnectionsAndRelaysChunkedBodiesBothWays)
{
    Begin();
    Client c(p.port);
    ASSERT_NE(OS_INVALID_SOCKET, c.socket);

    // Fields of the client's hop stay with the proxy; the URL names the host.
    Answer a = c.Get(origin.Url("/text/a"), "Connection: X-Hop\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\n");
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ(test::OriginText("/text/a"), a.body);
    EXPECT_EQ(1, test::PxproxyVias(FieldOf(a.head, "Via"))) << a.head;
    const std::string seen = origin.Head("/text/a");
    EXPECT_EQ(0u, seen.find("GET /text/a HTTP/1.1\r\n")) << seen;
    EXPECT_EQ("127.0.0.1:" + std::to_string(origin.port), FieldOf(seen, "Host"));
    EXPECT_EQ("", FieldOf(seen, "X-Hop"));
    EXPECT_EQ("", FieldOf(seen, "Proxy-Connection"));
    EXPECT_EQ(1, test::PxproxyVias(FieldOf(seen, "Via"))) << seen;

    // A chunked answer reaches the client chunked, on the same connection.
    a = c.Get(origin.Url("/chunked/x"));
    ASSERT_TRUE(a.complete);
    EXPECT_TRUE(a.chunked);
    EXPECT_EQ("one two three", a.body);

    // A chunked request body arrives whole, and the answer is its echo.
    a = c.Ask("POST " + origin.Url("/echo/1") +
              " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n6;ext=1\r\n-chunk\r\n0\r\n\r\n");
    ASSERT_TRUE(a.complete);
    EXPECT_EQ("body-chunk", origin.Body("/echo/1"));
    EXPECT_EQ("body-chunk", a.body);
    EXPECT_EQ("chunked", FieldOf(origin.Head("/echo/1"), "Transfer-Encoding"));

    // A body with a length, after a 100 Continue from the proxy itself.
    ASSERT_TRUE(test::SendAll(c.socket, "POST " + origin.Url("/echo/2") +
                                            " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    Answer go = test::ReadAnswer(c.socket, &c.buffered);
    EXPECT_EQ(100, go.status);
    a = c.Ask("12345");
    EXPECT_EQ("12345", a.body);
    EXPECT_EQ("", FieldOf(origin.Head("/echo/2"), "Expect"));

    // An answer ended by closing reaches the client chunked, and the
    // origin's next connection is a new one. The requests with a body went
    // on new connections of their own.
    a = c.Get(origin.Url("/close/x"));
    EXPECT_EQ("until the end", a.body);
    EXPECT_TRUE(a.chunked);
    a = c.Get(origin.Url("/text/b"));
    EXPECT_EQ(200, a.status);
    // a: one; /chunked/x takes it again; each POST a new one; /close/x
    // takes the newest, which then ends; /text/b the one left idle.
    EXPECT_EQ(3, origin.connections.load()) << "idle origin connections are used again";

    // Connection: close is honoured.
    a = c.Get(origin.Url("/text/c"), "Connection: close\r\n");
    EXPECT_EQ("close", FieldOf(a.head, "Connection"));
    EXPECT_TRUE(Closed(&c));

    // A 1.0 client keeps its connection only when it asks, and is told so;
    // an answer without a length then ends by closing.
    Client old(p.port);
    a = old.Ask("GET " + origin.Url("/text/d") + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ("keep-alive", FieldOf(a.head, "Connection"));
    a = old.Ask("GET " + origin.Url("/close/d") + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ("until the end", a.body);
    EXPECT_FALSE(a.chunked);
    EXPECT_EQ("close", FieldOf(a.head, "Connection"));
    EXPECT_TRUE(test::Stop(&p));
}

// A kept connection waits for its next request without a worker: more
// idle kept connections than there are workers leave every worker free,
// each goes on when its client speaks again, and a request that came
// together with the one before it is served too.
TEST_F(PxForward, IdleKeptConnectionsHoldNoWorker)
{
    Begin();
    const int kept = 40;  // more than the forwarding workers
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kept; ++i) {
        clients.push_back(std::make_unique<Client>(p.port));
        Answer a = clients.back()->Get(origin.Url("/text/k" + std::to_string(i)));
        ASSERT_TRUE(a.complete) << "client " << i;
        ASSERT_EQ(200, a.status);
    }
    std::map<std::string, std::string> status;
    ASSERT_TRUE(test::Eventually([&] {
        status = test::Status(p.port);
        return status["forward_active"] == "0" && std::stoi(status["waiting_connections"]) >= kept;
    })) << "active "
        << status["forward_active"] << " waiting " << status["waiting_connections"];

    Client fresh(p.port);
    Answer a = fresh.Get(origin.Url("/text/fresh"));
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(test::OriginText("/text/fresh"), a.body);
    for (int i = 0; i < kept; ++i) {
        a = clients[i]->Get(origin.Url("/text/again" + std::to_string(i)));
        EXPECT_TRUE(a.complete) << "client " << i;
        EXPECT_EQ(test::OriginText("/text/again" + std::to_string(i)), a.body);
    }

    // Two requests in one send: the second was read with the first.
    const std::string get = " HTTP/1.1\r\nHost: ignored.example\r\n\r\n";
    ASSERT_TRUE(
        test::SendAll(fresh.socket, "GET " + origin.Url("/text/p1") + get + "GET " + origin.Url("/text/p2") + get));
    a = test::ReadAnswer(fresh.socket, &fresh.buffered);
    EXPECT_EQ(test::OriginText("/text/p1"), a.body);
    a = test::ReadAnswer(fresh.socket, &fresh.buffered);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(test::OriginText("/text/p2"), a.body);
    clients.clear();
    EXPECT_TRUE(test::Stop(&p));
}

TEST_F(PxForward, RefusesWhatItCannotOrMayNotForward)
{
    {
        test::ScopedEnvironment quick("PXPROXY_ANSWER_TIMEOUT_MS", "300");
        Begin();
    }
    struct Case {
        const char *what;
        std::string request;
        int status;
    } cases[] = {
        {"outside the allowed networks", "GET http://10.0.0.1/ HTTP/1.1\r\n\r\n", 403},
        {"a name other than localhost", "GET http://www.example.com/ HTTP/1.1\r\n\r\n", 403},
        {"a tunnel outside them", "CONNECT 192.168.1.1:443 HTTP/1.1\r\n\r\n", 403},
        {"the proxy itself", "GET http://127.0.0.1:" + std::to_string(p.port) + "/x HTTP/1.1\r\n\r\n", 403},
        {"no origin listens", "GET http://127.0.0.1:" + std::to_string(test::FreePort()) + "/ HTTP/1.1\r\n\r\n", 502},
        {"the origin does not answer", "GET " + origin.Url("/silent/x") + " HTTP/1.1\r\n\r\n", 504},
        {"not an absolute URL", "GET ftp://host/ HTTP/1.1\r\n\r\n", 400},
        {"two lengths", "POST " + origin.Url("/echo/x") + " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         400},
        {"length and chunked",
         "POST " + origin.Url("/echo/y") + " HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Client client(p.port);
        Answer a = client.Ask(c.request);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(c.status, a.status);
        EXPECT_FALSE(a.body.empty()) << "a short body says why";
        EXPECT_TRUE(Closed(&client));
    }
    EXPECT_EQ(0, origin.Hits("/echo/x") + origin.Hits("/echo/y"));
    // localhost is the loopback, and needs no lookup.
    Client named(p.port);
    Answer a = named.Get("http://localhost:" + std::to_string(origin.port) + "/text/local");
    EXPECT_EQ(200, a.status);
    // A local server's page on a path the proxy answers itself is still
    // that server's page.
    for (const char *path : {"/status", "/flush", "/heartbeat", "/configure"}) {
        Client local(p.port);
        a = local.Get(origin.Url(path));
        EXPECT_EQ(404, a.status) << path;
        EXPECT_EQ(1, origin.Hits(path)) << path;
    }
    EXPECT_TRUE(test::Stop(&p));
}

TEST_F(PxForward, TunnelCarriesBytesBothWays)
{
    Begin();
    Client c(p.port);
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port);
    // The first request through the tunnel comes with the CONNECT itself.
    ASSERT_TRUE(test::SendAll(c.socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                            "\r\n\r\nGET /text/t HTTP/1.1\r\nHost: x\r\n\r\n"));
    Answer opened = test::ReadAnswer(c.socket, &c.buffered, "HEAD");
    EXPECT_EQ(200, opened.status);
    Answer a = test::ReadAnswer(c.socket, &c.buffered);
    EXPECT_EQ(test::OriginText("/text/t"), a.body);
    EXPECT_EQ("", FieldOf(a.head, "Via")) << "a tunnel's bytes are the origin's own";
    a = c.Ask("GET /chunked/t HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ("one two three", a.body);
    EXPECT_EQ(1, origin.connections.load());
    EXPECT_TRUE(test::Stop(&p));
}

// A client that has the whole answer and asks again at once, on another
// connection, is answered from the cache however long the store takes.
TEST_F(PxForward, AnAnswerIsKeptBeforeItsClientHasItAll)
{
    {
        test::ScopedEnvironment slowStore("PXPROXY_TEST_STORE_DELAY_MS", "300");
        Begin();
    }
    Client first(p.port), second(p.port);
    Answer a = first.Get(origin.Url("/text/at-once"));
    EXPECT_EQ(test::OriginText("/text/at-once"), a.body);
    EXPECT_EQ("", FieldOf(a.head, "X-Cache"));
    a = second.Get(origin.Url("/text/at-once"));
    EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
    EXPECT_EQ(test::OriginText("/text/at-once"), a.body);
    EXPECT_EQ(1, origin.Hits("/text/at-once"));
    EXPECT_TRUE(test::Stop(&p));
}

TEST_F(PxForward, CacheKeepsRevalidatesAndRespectsVaryAndPrivate)
{
    Begin(" -S2");
    Client c(p.port);

    Answer a = c.Get(origin.Url("/text/kept"));
    EXPECT_EQ("", FieldOf(a.head, "X-Cache"));
    a = c.Get(origin.Url("/text/kept"));
    EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
    EXPECT_EQ(test::OriginText("/text/kept"), a.body);
    EXPECT_EQ(1, origin.Hits("/text/kept"));
    // A reload goes to the origin.
    a = c.Get(origin.Url("/text/kept"), "Cache-Control: no-cache\r\n");
    EXPECT_EQ("", FieldOf(a.head, "X-Cache"));
    EXPECT_EQ(2, origin.Hits("/text/kept"));

    // no-cache with an ETag: every use asks the origin, which says 304.
    a = c.Get(origin.Url("/etag/e"));
    EXPECT_EQ("tagged /etag/e", a.body);
    a = c.Get(origin.Url("/etag/e"));
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("REVALIDATED", FieldOf(a.head, "X-Cache"));
    EXPECT_EQ("tagged /etag/e", a.body);
    EXPECT_EQ(2, origin.Hits("/etag/e"));
    EXPECT_EQ("\"v1\"", FieldOf(origin.Head("/etag/e"), "If-None-Match"));
    // The client's own condition is passed on, and its 304 comes back.
    a = c.Get(origin.Url("/etag/e"), "If-None-Match: \"v1\"\r\n");
    EXPECT_EQ(304, a.status);

    // Vary: each language its own answer, never another's.
    a = c.Get(origin.Url("/vary/v"), "Accept-Language: fr\r\n");
    EXPECT_EQ("lang=fr", a.body);
    a = c.Get(origin.Url("/vary/v"), "Accept-Language: de\r\n");
    EXPECT_EQ("lang=de", a.body);
    a = c.Get(origin.Url("/vary/v"), "Accept-Language: de\r\n");
    EXPECT_EQ("lang=de", a.body);
    EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
    EXPECT_EQ(2, origin.Hits("/vary/v"));

    // Never kept: private answers, requests with Authorization.
    c.Get(origin.Url("/private/p"));
    a = c.Get(origin.Url("/private/p"));
    EXPECT_EQ("", FieldOf(a.head, "X-Cache"));
    c.Get(origin.Url("/text/auth"), "Authorization: Basic eDp5\r\n");
    c.Get(origin.Url("/text/auth"), "Authorization: Basic eDp5\r\n");
    EXPECT_EQ(2, origin.Hits("/private/p"));
    EXPECT_EQ(2, origin.Hits("/text/auth"));
    EXPECT_TRUE(test::Stop(&p));
}

int64_t AgeOf(const Answer &a)
{
    const std::string age = FieldOf(a.head, "Age");
    return age.empty() ? -1 : std::stoll(age);
}

int64_t UnixNow() { return static_cast<int64_t>(OsGetSystemTimeAsFileTime() / test::FILETIME_SECOND) - 11644473600ll; }

// What an answer has aged before it came counts against its lifetime, and
// what the proxy serves from its cache says how old it is (Age), so that no
// cache after it keeps it for longer than its origin allows.
TEST_F(PxForward, WhatComesOldIsKeptForLessAndWhatIsServedSaysHowOld)
{
    const std::string aWhileAgo = "Date: " + PxFormatHttpDate(UnixNow() - 500) + "\r\n";
    struct Case {
        const char *path, *fields;
        int hits;            // the origin's, after two requests
        const char *second;  // the second answer's X-Cache
        int64_t leastAge;    // the second answer's least Age; -1: none asked
    } cases[] = {
        {"/aged/dated", "Cache-Control: max-age=3600\r\n", 1, "HIT", 500},
        {"/aged/said", "Cache-Control: max-age=3600\r\nAge: 700\r\n", 1, "HIT", 700},
        {"/aged/stale", "Cache-Control: max-age=60\r\nAge: 100\r\n", 2, "", -1},
        {"/aged/tagged", "Cache-Control: no-cache\r\nETag: \"t\"\r\n", 2, "REVALIDATED", 500},
    };
    Begin();
    Client c(p.port);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        origin.Put(k.path, std::string("Content-Type: text/plain\r\n") + k.fields + aWhileAgo, k.path);
        Answer a = c.Get(origin.Url(k.path));
        EXPECT_EQ(k.path, a.body);
        a = c.Get(origin.Url(k.path));
        EXPECT_EQ(k.path, a.body);
        EXPECT_EQ(k.second, FieldOf(a.head, "X-Cache"));
        EXPECT_EQ(k.hits, origin.Hits(k.path));
        if (k.leastAge < 0) continue;
        EXPECT_GE(AgeOf(a), k.leastAge);
        EXPECT_LT(AgeOf(a), k.leastAge + 60);
    }
    EXPECT_TRUE(test::Stop(&p));
}

// A hit's Age counts the time it has been kept, here an hour, without a
// wait: the answer is put into the cache file as if it came that long ago.
TEST_F(PxForward, AHitCountsTheTimeItWasKept)
{
    const std::string dir = test::NewDir("proxy"), url = origin.Url("/kept/hour");
    const uint64_t now = OsGetSystemTimeAsFileTime(), hour = 3600 * test::FILETIME_SECOND;
    ASSERT_TRUE(
        test::KeepInCache(dir, url, "Cache-Control: max-age=7200\r\nAge: 20\r\n", "kept", now - hour, now + hour));
    ASSERT_TRUE(test::Start(&p, dir));
    Client c(p.port);
    for (const char *how : {"first", "from its memo"}) {
        SCOPED_TRACE(how);
        const Answer a = c.Get(url);
        EXPECT_EQ("kept", a.body);
        EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
        EXPECT_GE(AgeOf(a), 3620);
        EXPECT_LT(AgeOf(a), 3680);
    }
    EXPECT_EQ(0, origin.Hits("/kept/hour"));
    EXPECT_TRUE(test::Stop(&p));
}

// A child behind a parent, both pxproxy, the parent's copy kept 1000 s of
// its 1200: the child keeps it for what is left, not for 1200 s again.
TEST_F(PxForward, AChildKeepsAParentsHitNoLongerThanItsOriginAllows)
{
    const std::string parentDir = test::NewDir("parent"), childDir = test::NewDir("child");
    const std::string url = origin.Url("/kept/shared");
    const uint64_t now = OsGetSystemTimeAsFileTime(), second = test::FILETIME_SECOND;
    ASSERT_TRUE(test::KeepInCache(parentDir, url, "Content-Type: text/plain\r\nCache-Control: max-age=1200\r\n",
                                  "shared", now - 1000 * second, now + 200 * second));
    Proxy parent;
    ASSERT_TRUE(test::Start(&parent, parentDir));
    ASSERT_TRUE(test::Start(&p, childDir, " -P127.0.0.1 -d" + std::to_string(parent.port) + " -c1"));
    Client c(p.port);
    Answer a = c.Get(url);
    EXPECT_EQ("shared", a.body);
    EXPECT_GE(AgeOf(a), 1000);
    a = c.Get(url);
    EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
    EXPECT_GE(AgeOf(a), 1000);
    EXPECT_EQ(0, origin.Hits("/kept/shared"));
    EXPECT_TRUE(test::Stop(&p));
    EXPECT_TRUE(test::Stop(&parent));

    // The child's copy, with its clock moved on: fresh while the origin's
    // lifetime lasts, stale once it is over.
    bool fresh = false;
    ASSERT_TRUE(test::KeptFreshAt(childDir, url, now + 150 * second, &fresh));
    EXPECT_TRUE(fresh);
    ASSERT_TRUE(test::KeptFreshAt(childDir, url, now + 260 * second, &fresh));
    EXPECT_FALSE(fresh);
}

// Kept connections that sit idle give their places up when most are taken,
// so that new clients and the library's heartbeat are still served.
// The bytes /big/<n> of the test origin sends.
std::string BigBody(size_t n)
{
    std::string piece(65536, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + i / 256);
    std::string body;
    while (body.size() < n) body += piece.substr(0, std::min(piece.size(), n - body.size()));
    return body;
}

// Bodies that go on unchanged move socket to socket but for their last
// piece: whatever their size they come whole, in order, counted to the
// byte, and the next-hop connection is kept for the next request.
TEST_F(PxForward, UnchangedBodiesComeWholeAndCountedOnKeptConnections)
{
    Begin();
    Client c(p.port);
    int64_t toClient = 0, fromOrigin = 0;
    // Around the last piece that is read and counted before it goes, and
    // well past a pipe's worth.
    for (size_t n : {size_t(1000), size_t(16 * 1024), size_t(16 * 1024 + 1), size_t(3 * 1024 * 1024 + 7)}) {
        SCOPED_TRACE(n);
        const Answer a = c.Get(origin.Url("/big/" + std::to_string(n)));
        ASSERT_EQ(200, a.status);
        ASSERT_EQ(BigBody(n), a.body);
        toClient += static_cast<int64_t>(a.head.size() + a.body.size());
        fromOrigin += static_cast<int64_t>(
            std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(n) + "\r\n\r\n")
                .size() +
            n);
    }
    EXPECT_EQ(1, origin.connections.load()) << "the next-hop connection was not kept";
    EXPECT_EQ(toClient, Metric(p.port, "pxproxy_client_sent_bytes_total"));
    EXPECT_EQ(fromOrigin, Metric(p.port, "pxproxy_next_hop_received_bytes_total"));

    // Through a tunnel the same.
    Client t(p.port);
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port);
    ASSERT_TRUE(test::SendAll(t.socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    ASSERT_EQ(200, test::ReadAnswer(t.socket, &t.buffered, "HEAD").status);
    const Answer a = t.Ask("GET /big/3145735 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(BigBody(3145735), a.body);
    EXPECT_TRUE(test::Stop(&p));
}

// A client that leaves in the middle of a long body: the proxy lives on
// (a relay into a closed socket must not end it) and answers the next.
TEST_F(PxForward, ClientsThatLeaveMidBodyEndOnlyTheirRelay)
{
    Begin();
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel);
        auto c = std::make_unique<Client>(p.port);
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port);
        if (tunnel) {
            ASSERT_TRUE(
                test::SendAll(c->socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
            ASSERT_EQ(200, test::ReadAnswer(c->socket, &c->buffered, "HEAD").status);
        }
        const std::string url = tunnel ? "/big/268435456" : origin.Url("/big/268435456");
        ASSERT_TRUE(test::SendAll(c->socket, "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        char some[65536];
        ASSERT_GT(OsRecv(c->socket, some, sizeof some), 0);
        c.reset();  // closed with most of the body still to come
        Client next(p.port);
        EXPECT_EQ(200, next.Get(origin.Url("/text/next")).status);
    }
    EXPECT_TRUE(test::Stop(&p));
}

TEST_F(PxForward, IdleKeptConnectionsMakeWayForNewOnes)
{
    Begin();
    std::vector<std::unique_ptr<Client>> clients;
    // More clients than the proxy has forwarding threads.
    for (int i = 0; i < 80; ++i) {
        clients.push_back(std::make_unique<Client>(p.port));
        Answer a = clients.back()->Get(origin.Url("/text/idle"));
        ASSERT_EQ(200, a.status) << "client " << i;
    }
    EXPECT_NE(std::string::npos, test::LibraryExchange(p.port, "GET http://127.0.0.1/heartbeat HTTP/1.1\r\n"
                                                               "X-HEARTBEAT: 1\r\n\r\n")
                                     .find("X-HEARTBEAT: 1"));
    EXPECT_TRUE(test::Stop(&p));
}

}  // namespace
