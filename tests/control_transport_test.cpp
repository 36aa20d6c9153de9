// The loopback transport against a scripted peer: one connection, the whole
// request, one wait and one receive, and the results of every failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "control/transport.h"
#include "control_peer.h"
#include "state_support.h"
#include "test_support.h"

namespace {

using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

class TransportTest : public test::StateTest {
protected:
    void SetUp() override
    {
        test::StateTest::SetUp();
        // The scripted peer listens in this process: it stands in for the
        // proxy's process too, so that the owner check passes on its own terms.
        Worker().proxyProcessId = OsGetCurrentProcessId();
    }
    void TearDown() override
    {
        OsClearFaults();
        g_setHostWaitMs = 150000;
        test::StateTest::TearDown();
    }

    // One exchange as the message layer makes it: send, receive once, close.
    static int32_t Exchange(const std::string &request, char *buffer, int32_t capacity, int32_t waitKind = 0)
    {
        OsSocket socket = OS_INVALID_SOCKET;
        int32_t rc = SendControlRequest(request.data(), static_cast<int32_t>(request.size()), &socket);
        if (rc == 0) rc = ReceiveControlResponse(buffer, capacity, socket, waitKind);
        CloseControlSocket(socket);
        return rc;
    }
};

TEST_F(TransportTest, RefusedBeforeAnySocketIsMade)
{
    ScriptedPeer peer(ScriptedPeer::ANSWER, "x");
    ASSERT_NE(0, peer.Port());
    const OsSocket untouched = static_cast<OsSocket>(12345);
    struct Case {
        const char *what;
        const char *data;
        int32_t length;
        int32_t port;
    } cases[] = {
        {"no proxy started", "GET", 3, 0},
        {"negative port", "GET", 3, -5},
        {"null data", nullptr, 3, peer.Port()},
        {"negative length", "GET", -1, peer.Port()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Worker().controlPort = c.port;
        OsSocket socket = untouched;
        EXPECT_EQ(TRANSPORT_SOCKET, SendControlRequest(c.data, c.length, &socket));
        EXPECT_EQ(untouched, socket);
    }
    EXPECT_EQ(0, peer.Connections());
}

TEST_F(TransportTest, AnswersAsTheySingleReceiveGetsThem)
{
    ScriptedPeer peer(ScriptedPeer::ANSWER, "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_NE(0, peer.Port());
    Worker().controlPort = peer.Port();
    char buffer[64] = {};

    // The request arrives whole; the answer comes back without a terminator
    // of its own.
    EXPECT_EQ(19, Exchange("GET /x HTTP/1.1\r\n\r\n", buffer, 63));
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\n", std::string(buffer, 19));
    ASSERT_EQ(1u, peer.Requests().size());
    EXPECT_EQ("GET /x HTTP/1.1\r\n\r\n", peer.Requests()[0]);

    // Only the low 16 bits of the port are the port.
    Worker().controlPort = 0x10000 + peer.Port();
    EXPECT_EQ(19, Exchange("GET /y HTTP/1.1\r\n\r\n", buffer, 63));

    // Longer than the capacity: exactly the capacity.
    EXPECT_EQ(7, Exchange("GET /z HTTP/1.1\r\n\r\n", buffer, 7));

    // A capacity below 1 is found after the wait, with nothing read.
    EXPECT_EQ(TRANSPORT_FAILED, Exchange("GET /w HTTP/1.1\r\n\r\n", buffer, 0));

    // Accepted and closed at once: 0 bytes, not an error here.
    peer.Script(ScriptedPeer::CLOSE);
    EXPECT_EQ(0, Exchange("GET /v HTTP/1.1\r\n\r\n", buffer, 63));

    // The first piece of an answer that comes in two is all there is.
    peer.Script(ScriptedPeer::FIRST_PIECE, "HTTP/1.0 200 OK\r\nX-CONFIGURE: 1\r\n\r\n", 9);
    std::fill(buffer, buffer + sizeof buffer, '\0');
    EXPECT_EQ(9, Exchange("GET /u HTTP/1.1\r\n\r\n", buffer, 63));
    EXPECT_STREQ("HTTP/1.0 ", buffer);
}

TEST_F(TransportTest, EmptyRequestIsConnectedAndNotSent)
{
    ScriptedPeer peer(ScriptedPeer::ANSWER, "late");
    ASSERT_NE(0, peer.Port());
    Worker().controlPort = peer.Port();
    OsSocket socket = OS_INVALID_SOCKET;
    EXPECT_EQ(TRANSPORT_OK, SendControlRequest("", 0, &socket));
    EXPECT_NE(OS_INVALID_SOCKET, socket);
    EXPECT_EQ(TRANSPORT_OK, CloseControlSocket(socket));
    ASSERT_TRUE(test::Eventually([&] { return peer.Requests().size() == 1; }));
    EXPECT_EQ("", peer.Requests()[0]);
}

// The set-host exchange waits its own limit whatever responseTimeoutSeconds
// says; every other exchange waits responseTimeoutSeconds. The limits are
// shortened, not waited out.
TEST_F(TransportTest, WaitKindChoosesTheLimit)
{
    ScriptedPeer peer(ScriptedPeer::SILENT);
    ASSERT_NE(0, peer.Port());
    Worker().controlPort = peer.Port();
    char buffer[16];

    Worker().responseTimeoutSeconds = 60;
    g_setHostWaitMs = 300;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(TRANSPORT_TIMEOUT, Exchange("GET / HTTP/1.1\r\n\r\n", buffer, 16, WAIT_KIND_SET_HOST));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

    Worker().responseTimeoutSeconds = 1;
    g_setHostWaitMs = 600000;
    for (int32_t kind : {0, 1, 3}) {
        SCOPED_TRACE(kind);
        start = Clock::now();
        EXPECT_EQ(TRANSPORT_TIMEOUT, Exchange("GET / HTTP/1.1\r\n\r\n", buffer, 16, kind));
        auto waited = Clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(900));
        EXPECT_LT(waited, std::chrono::seconds(20));
    }

    // A limit below a second polls once rather than failing the wait.
    Worker().responseTimeoutSeconds = -3;
    EXPECT_EQ(TRANSPORT_TIMEOUT, Exchange("GET / HTTP/1.1\r\n\r\n", buffer, 16));
}

TEST_F(TransportTest, FailuresOfTheSystemCalls)
{
    ScriptedPeer peer(ScriptedPeer::ANSWER, "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_NE(0, peer.Port());
    Worker().controlPort = peer.Port();
    char buffer[64];

    // A fault strikes the process's next call of its kind, the peer's too:
    // this one comes first, while the peer does nothing but take the
    // request with its one receive, which is let through.
    OsInjectFault(OS_FAULT_RECV, 1, OS_WSAECONNRESET);
    EXPECT_EQ(TRANSPORT_RECEIVE, Exchange("GET / HTTP/1.1\r\n\r\n", buffer, 64));

    // socket fails: the variable holds the invalid value, nothing to close.
    OsInjectFault(OS_FAULT_TCP_SOCKET, 0, OS_WSAENETDOWN);
    OsSocket socket = static_cast<OsSocket>(12345);
    EXPECT_EQ(TRANSPORT_SOCKET, SendControlRequest("GET", 3, &socket));
    EXPECT_EQ(OS_INVALID_SOCKET, socket);
    EXPECT_EQ(TRANSPORT_OK, CloseControlSocket(socket));

    // connect or send fails: the socket stays for the caller to close.
    for (OsFaultPoint point : {OS_FAULT_CONNECT, OS_FAULT_SEND}) {
        SCOPED_TRACE(point);
        OsInjectFault(point, 0, OS_WSAECONNRESET);
        socket = OS_INVALID_SOCKET;
        EXPECT_EQ(TRANSPORT_SOCKET, SendControlRequest("GET", 3, &socket));
        EXPECT_NE(OS_INVALID_SOCKET, socket);
        EXPECT_EQ(TRANSPORT_OK, CloseControlSocket(socket));
    }

    // No proxy listening.
    test::ClosedPort closed;
    ASSERT_NE(0, closed.port);
    Worker().controlPort = closed.port;
    EXPECT_EQ(TRANSPORT_SOCKET, Exchange("GET / HTTP/1.1\r\n\r\n", buffer, 64));

    EXPECT_EQ(TRANSPORT_FAILED, ReceiveControlResponse(buffer, 64, OS_INVALID_SOCKET, 0));
}

}  // namespace
