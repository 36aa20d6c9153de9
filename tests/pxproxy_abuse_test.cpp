// pxproxy facing what a web page or a careless client can send it: control
// requests with a foreign Host, requests whose framing two readers could
// take differently, and more requests than it has room for.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "proxy_support.h"
#include "test_support.h"

namespace {

using test::FakeParent;
using test::FullExchange;
using test::HoldingParent;
using test::Proxy;
using test::Start;
using test::Status;
using test::Stop;

bool StartsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}
bool EndsWith(const std::string &text, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// What a page whose name was pointed at 127.0.0.1 sends carries its own
// name as Host; the library's requests carry none.
TEST(PxProxyAbuse, ControlRequestsWithAForeignHostAreRefusedAndChangeNothing)
{
    FakeParent parent;
    ASSERT_NE(0, parent.port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("rebinding"), " -u\"alice\" -a\"secret-cookie\""));
    const std::string port = std::to_string(p.port);

    struct Case {
        std::string hostLines;
        bool allowed;
    } cases[] = {
        {"", true},
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: localhost\r\n", true},
        {"Host: LocalHost:" + port + "\r\n", true},
        {"Host: attacker.example\r\n", false},
        {"Host: attacker.example:" + port + "\r\n", false},
        {"Host: localhost.attacker.example\r\n", false},
        {"Host: 127.0.0.2\r\n", false},
        {"Host: \r\n", false},
        {"Host: localhost:80x\r\n", false},
        {"Host: localhost\r\nHost: attacker.example\r\n", false},
    };
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hostLines);
        std::string status = FullExchange(p.port, "GET /status HTTP/1.1\r\n" + c.hostLines + "\r\n");
        EXPECT_EQ(std::string::npos, status.find("secret-cookie")) << "the cookie is shown by length only";
        if (c.allowed) {
            EXPECT_TRUE(StartsWith(status, "HTTP/1.0 200 OK")) << status;
            EXPECT_NE(std::string::npos, status.find("\nclient_cookie_chars=13\n")) << status;
            continue;
        }
        ++refused;
        EXPECT_TRUE(StartsWith(status, "HTTP/1.0 403 ")) << status;
        EXPECT_EQ(std::string::npos, status.find("alice")) << status;
        // The other control requests are refused alike.
        std::string heartbeat = FullExchange(p.port, "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n" +
                                                         c.hostLines + "\r\n");
        EXPECT_TRUE(StartsWith(heartbeat, "HTTP/1.0 403 ")) << heartbeat;
        EXPECT_EQ(std::string::npos, heartbeat.find("X-HEARTBEAT")) << heartbeat;
        std::string configure =
            FullExchange(p.port, "GET http://127.0.0.1/configure HTTP/1.1\r\nX-CONFIGURE: 1\r\n" + c.hostLines +
                                     "PARENTIP: 127.0.0.1\r\nPARENTUNCOMPRESSEDPORT: " + std::to_string(parent.port) +
                                     "\r\nSCREENNAME: mallory\r\n\r\n");
        EXPECT_TRUE(StartsWith(configure, "HTTP/1.0 403 ")) << configure;
        EXPECT_EQ(std::string::npos, configure.find("X-CONFIGURE")) << configure;
        refused += 2;
    }
    std::map<std::string, std::string> status = Status(p.port);
    EXPECT_EQ("alice", status["screen_name"]);
    EXPECT_EQ(0u, status.count("parent_ip"));
    EXPECT_EQ("0", status["configures_accepted"]);
    EXPECT_EQ(std::to_string(refused), status["control_refused"]);
    // Nothing went to the parent a refused request named.
    EXPECT_EQ("0", status["forwarded"]);
    EXPECT_EQ(0, parent.served.load());

    // The library's own forms, with no Host, are taken: the standard one and
    // the set-host one, whose request line names a public host.
    std::string standard = FullExchange(p.port, "GET http://127.0.0.1/configure HTTP/1.1\r\nX-CONFIGURE: 1\r\n"
                                                "SCREENNAME: bob\r\nCOMPRESSION: 1\r\n\r\n");
    EXPECT_NE(std::string::npos, standard.find("X-CONFIGURE: 1\r\n")) << standard;
    std::string setHost = FullExchange(p.port, "HEAD http://www.example.com HTTP/1.1\r\nUser-Agent: ZUVSetHost\r\n"
                                               "X-CONFIGURE: 1\r\nPARENTIP: 127.0.0.1\r\nPARENTUNCOMPRESSEDPORT: " +
                                                   std::to_string(parent.port) + "\r\nCOMPRESSION: 1\r\n\r\n");
    EXPECT_NE(std::string::npos, setHost.find("X-CONFIGURE: 1\r\n")) << setHost;
    status = Status(p.port);
    EXPECT_EQ("bob", status["screen_name"]);
    EXPECT_EQ("127.0.0.1", status["parent_ip"]);
    EXPECT_TRUE(Stop(&p));
}

// A request whose body length is in doubt could smuggle a second request
// past us to the parent: it goes nowhere. Headers meant for this hop only
// stay here.
TEST(PxProxyAbuse, FramingIsCheckedAndHopByHopHeadersStayHere)
{
    FakeParent parent;
    ASSERT_NE(0, parent.port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("framing"), test::ParentSwitches(parent.port)));
    const std::string post = "POST http://127.0.0.9/form HTTP/1.1\r\nHost: 127.0.0.9\r\nConnection: close\r\n";
    const std::string body44(44, 'b');
    struct Case {
        std::string request;
        const char *status;
    } cases[] = {
        {post + "Content-Length: 0\r\nContent-Length: 44\r\n\r\n" + body44, "HTTP/1.0 400 "},
        {post + "Content-Length: 44, 0\r\n\r\n" + body44, "HTTP/1.0 400 "},
        {post + "Content-Length: -1\r\n\r\n", "HTTP/1.0 400 "},
        {post + "Content-Length: 4x\r\n\r\n", "HTTP/1.0 400 "},
        {post + "Content-Length: \r\n\r\n", "HTTP/1.0 400 "},
        {post + "Content-Length: 99999999999999999999\r\n\r\n", "HTTP/1.0 400 "},
        {post + "Content-Length: 44\r\nTransfer-Encoding: chunked\r\n\r\n" + body44, "HTTP/1.0 400 "},
        {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", "HTTP/1.0 400 "},
        {post + "Content-Length : 44\r\n\r\n" + body44, "HTTP/1.0 400 "},
        {post + "X-Folded: a\r\n b\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 400 "},
        {post + "no colon here\r\n\r\n", "HTTP/1.0 400 "},
        {post + "Host: other.example\r\n\r\n", "HTTP/1.0 400 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        std::string answer = FullExchange(p.port, c.request);
        EXPECT_TRUE(StartsWith(answer, c.status)) << answer;
    }
    EXPECT_EQ(0, parent.served.load()) << "a request in doubt reached the parent";

    // Equal lengths are one length, passed on once.
    std::string answer = FullExchange(p.port, post + "Content-Length: 5\r\nContent-Length: 05\r\n\r\nhello");
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\nhello")) << answer;
    {
        std::lock_guard<std::mutex> held(parent.lock);
        const std::string &r = parent.lastRequest;
        EXPECT_EQ(r.find("Content-Length: 5\r\n"), r.rfind("Content-Length")) << r;
        EXPECT_NE(std::string::npos, r.find("\r\n\r\nhello")) << r;
    }

    answer = FullExchange(p.port, "GET http://127.0.0.9/hops HTTP/1.1\r\nHost: 127.0.0.9\r\n"
                                  "Connection: close, X-Private\r\nKeep-Alive: 300\r\nX-Private: 1\r\n"
                                  "Proxy-Connection: keep-alive\r\nTE: trailers\r\nUpgrade: h2c\r\n"
                                  "Proxy-Authorization: Basic dXNlcjpwdw==\r\nX-Connection-Id: 7\r\n\r\n");
    EXPECT_NE(std::string::npos, answer.find("hello")) << answer;
    std::lock_guard<std::mutex> held(parent.lock);
    const std::string &r = parent.lastRequest;
    for (const char *gone : {"keep-alive", "Keep-Alive:", "X-Private", "Proxy-Connection", "TE:", "Upgrade",
                             "Proxy-Authorization", "dXNlcjpwdw"})
        EXPECT_EQ(std::string::npos, r.find(gone)) << gone << " reached the parent:\n" << r;
    // An end-to-end header whose name merely holds "Connection" goes on.
    EXPECT_NE(std::string::npos, r.find("\r\nX-Connection-Id: 7\r\n")) << r;
    EXPECT_NE(std::string::npos, r.find("\r\nHost: 127.0.0.9\r\n")) << r;
}

// More forwarding at once than any pool of threads would hold is served,
// not refused: every request reaches the parent while it holds them, the
// control port answers all the while, and each is answered once released.
TEST(PxProxyAbuse, ManyHeldRequestsAllWaitAndAreAnsweredWhileControlAnswers)
{
    HoldingParent parent;
    ASSERT_NE(0, parent.port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("held-requests"), test::ParentSwitches(parent.port)));
    const int requests = 200;
    std::vector<OsSocket> clients;
    for (int i = 0; i < requests; ++i)
        clients.push_back(test::SendRequest(p.port, "GET http://127.0.0.9/big" + std::to_string(i) +
                                                        " HTTP/1.1\r\nHost: 127.0.0.9\r\nConnection: close\r\n\r\n"));
    for (OsSocket c : clients) ASSERT_NE(OS_INVALID_SOCKET, c);
    EXPECT_TRUE(test::Eventually([&] { return parent.holding.load() == requests; })) << parent.holding.load();
    EXPECT_EQ(std::to_string(requests), Status(p.port)["forward_active"]);
    std::string heartbeat =
        test::LibraryExchange(p.port, "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n");
    EXPECT_NE(std::string::npos, heartbeat.find("X-HEARTBEAT: 1")) << heartbeat;

    parent.Release();
    int ok = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * test::HANG_MS);
    for (OsSocket c : clients) {
        std::string answer = test::ReadToEnd(c, deadline);
        OsCloseSocket(c);
        // The parent's answer ends with its close, so it comes chunked: whole
        // only with its last chunk.
        ok += StartsWith(answer, "HTTP/1.1 200 OK") && EndsWith(answer, "end\r\n0\r\n\r\n") ? 1 : 0;
    }
    EXPECT_EQ(requests, ok);
    EXPECT_TRUE(Stop(&p));
}

}  // namespace
