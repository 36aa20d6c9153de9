// Sockets through the platform layer, with the Winsock codes the library
// acts on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "test_support.h"

namespace {

// Kept in network byte order, the form OsConnect takes and OsPeerAddress reports, so the tests
// compare it without converting.
const uint32_t kLoopback = OsHostToNet32(0x7f000001u);

// Binding to port 0 lets the system pick a free port, which is read back into *port. The caller
// closes the socket. The checks are EXPECT because ASSERT needs a void function, so a failure here
// does not stop the calling test.
OsSocket Listener(uint16_t *port)
{
    OsSocket s = OsTcpSocket();
    EXPECT_NE(s, OS_INVALID_SOCKET);
    EXPECT_TRUE(OsBind(s, OsParseIPv4("127.0.0.1"), 0));
    EXPECT_TRUE(OsListen(s, 4));
    *port = OsSocketPort(s);
    EXPECT_NE(*port, 0);
    return s;
}

TEST(PlatformSocket, BindToABusyPortFailsAndTheSocketStaysUsable)
{
    uint16_t port = test::FreePort();
    ASSERT_NE(port, 0);
    OsSocket holder = OsTcpSocket();
    ASSERT_TRUE(OsBind(holder, OS_INADDR_ANY, port));
    ASSERT_TRUE(OsListen(holder, 1));

    OsSocket probe = OsTcpSocket();
    ASSERT_NE(probe, OS_INVALID_SOCKET);
    EXPECT_TRUE(OsSetLinger(probe, true, 0));
    EXPECT_FALSE(OsBind(probe, OS_INADDR_ANY, port));
    EXPECT_EQ(OsSocketError(), OS_WSAEADDRINUSE);
    EXPECT_TRUE(OsBind(probe, OS_INADDR_ANY, 0)) << "a port search goes on with the same socket";
    // The holder is still open here, so the system's choice cannot be the busy port.
    EXPECT_NE(OsSocketPort(probe), port);
    EXPECT_TRUE(OsCloseSocket(probe));
    EXPECT_TRUE(OsCloseSocket(holder));

    // The holder is closed by now, so a busy port is not what makes this bind fail: the socket
    // value is.
    EXPECT_FALSE(OsBind(static_cast<OsSocket>(999999), OS_INADDR_ANY, port));
    EXPECT_EQ(OsSocketError(), OS_WSAENOTSOCK);
}

// Arms one fault per case and checks both the call's own way of failing and the code left behind.
// The listener is real, so without its fault the connect would find someone listening.
TEST(PlatformSocket, InjectedFaultsReportTheirCode)
{
    uint16_t port = 0;
    OsSocket listener = Listener(&port);
    OsSocket s = OsTcpSocket();
    ASSERT_NE(s, OS_INVALID_SOCKET);
    char buffer[4];
    uint16_t version = 0;
    struct Case {
        OsFaultPoint point;
        int code;
        // True when the call failed in its own convention: startup returns the code itself, socket
        // creation an invalid socket, bind and connect false, send and receive -1.
        std::function<bool()> fails;
    } cases[] = {
        {OS_FAULT_SOCKET_STARTUP, OS_WSANOTINITIALISED,
         [&] { return OsSocketStartup(0x0002, &version) == OS_WSANOTINITIALISED; }},
        {OS_FAULT_TCP_SOCKET, OS_WSAENETDOWN, [&] { return OsTcpSocket() == OS_INVALID_SOCKET; }},
        {OS_FAULT_BIND, OS_WSAENETDOWN, [&] { return !OsBind(s, OS_INADDR_ANY, 0); }},
        {OS_FAULT_CONNECT, OS_WSAECONNREFUSED, [&] { return !OsConnect(s, kLoopback, port); }},
        {OS_FAULT_SEND, OS_WSAECONNRESET, [&] { return OsSend(s, "x", 1) == -1; }},
        {OS_FAULT_RECV, OS_WSAECONNABORTED, [&] { return OsRecv(s, buffer, sizeof buffer) == -1; }},
    };
    for (const Case &c : cases) {
        // The 0 makes the very next call fail; a 1 would let one call through first.
        OsInjectFault(c.point, 0, static_cast<uint32_t>(c.code));
        EXPECT_TRUE(c.fails()) << c.point;
        // The socket s is never connected, so a real send or receive would fail too; only the
        // exact code shows that the fault was the cause.
        EXPECT_EQ(OsSocketError(), c.code) << c.point;
    }
    OsClearFaults();
    EXPECT_EQ(OsSocketStartup(0x0002, &version), 0);
    EXPECT_EQ(version, 0x0002);
    OsCloseSocket(s);
    OsCloseSocket(listener);
}

TEST(PlatformSocket, LoopbackRoundTrip)
{
    uint16_t port = 0;
    OsSocket listener = Listener(&port);
    OsSocket client = OsTcpSocket();
    // One thread can play both ends because the system completes the connection into the listen
    // queue before OsAccept is called.
    ASSERT_TRUE(OsConnect(client, kLoopback, port));
    OsSocket server = OsAccept(listener);
    ASSERT_NE(server, OS_INVALID_SOCKET);

    EXPECT_EQ(OsWaitReadable(server, 50), 0) << "nothing sent yet";
    EXPECT_EQ(OsSend(client, "GET /ping", 9), 9);
    EXPECT_EQ(OsWaitReadable(server, 10000), 1);
    // Zero-filled, so the 9 bytes received are followed by a terminator for the string comparison.
    char buffer[32] = {};
    EXPECT_EQ(OsRecv(server, buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "GET /ping");
    EXPECT_EQ(OsSend(server, "200", 3), 3);
    EXPECT_EQ(OsWaitReadable(client, 10000), 1);
    // Of the 3 bytes sent, this takes 2 and leaves 1 for the next call.
    EXPECT_EQ(OsRecv(client, buffer, 2), 2) << "at most the capacity";
    EXPECT_EQ(OsRecv(client, buffer, sizeof buffer), 1);  // unread bytes would make the close a reset

    EXPECT_TRUE(OsCloseSocket(client));
    EXPECT_EQ(OsWaitReadable(server, 10000), 1) << "a closed peer reads as readable";
    // Zero bytes means the peer closed in an orderly way; an error would be -1.
    EXPECT_EQ(OsRecv(server, buffer, sizeof buffer), 0);
    // Writing to a dead peer fails with an error, not a signal that ends us.
    int sent = 0;
    // The first send may still succeed, since the system only queues the bytes; a later one fails
    // once the peer's reset has arrived. The loop stops at the first failure.
    for (int i = 0; i < 100 && sent >= 0; ++i) sent = OsSend(server, "late", 4);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(OsSocketError(), OS_WSAECONNRESET);
    OsCloseSocket(server);
    OsCloseSocket(listener);
}

TEST(PlatformSocket, ConnectWithoutListenerIsRefused)
{
    // Bound but not listening: holding the port keeps others from taking it, so it must stay open
    // until the connect has been refused.
    OsSocket bound = OsTcpSocket();
    ASSERT_TRUE(OsBind(bound, kLoopback, 0));  // a port nobody listens on
    uint16_t port = OsSocketPort(bound);
    OsSocket s = OsTcpSocket();
    EXPECT_FALSE(OsConnect(s, kLoopback, port));
    EXPECT_EQ(OsSocketError(), OS_WSAECONNREFUSED);
    OsCloseSocket(s);
    OsCloseSocket(bound);
}

// What the proxy's loop is built on: connects with a deadline, the peer's
// address, accepts that never wait, and one poll over many sockets.
TEST(PlatformSocket, ConnectWithinPeerAddressAndPollOverSeveralSockets)
{
    OsSocket bound = OsTcpSocket();
    ASSERT_TRUE(OsBind(bound, kLoopback, 0));  // a port nobody listens on
    OsSocket refused = OsTcpSocket();
    EXPECT_FALSE(OsConnectWithin(refused, kLoopback, OsSocketPort(bound), 5000));
    EXPECT_EQ(OsSocketError(), OS_WSAECONNREFUSED);
    OsCloseSocket(refused);
    OsCloseSocket(bound);

    uint16_t port = 0;
    OsSocket listener = Listener(&port);
    // Without this, the accept below would block, as no client exists yet.
    ASSERT_TRUE(OsSetNonBlocking(listener, true));
    EXPECT_EQ(OsAccept(listener), OS_INVALID_SOCKET) << "nobody has connected yet";
    EXPECT_EQ(OsSocketError(), OS_WSAEWOULDBLOCK);

    OsSocket clients[2], served[2];
    for (int i = 0; i < 2; ++i) {
        clients[i] = OsTcpSocket();
        ASSERT_TRUE(OsConnectWithin(clients[i], kLoopback, port, 5000));
        // The listener does not block, so an accept made before the connection is queued would
        // fail; this wait prevents that.
        ASSERT_EQ(OsWaitReadable(listener, 10000), 1);
        served[i] = OsAccept(listener);
        ASSERT_NE(served[i], OS_INVALID_SOCKET);
        // On some systems an accepted socket inherits the listener's non-blocking mode, so the
        // mode is set explicitly.
        ASSERT_TRUE(OsSetNonBlocking(served[i], false));
        uint32_t peer = 0;
        EXPECT_TRUE(OsPeerAddress(served[i], &peer));
        EXPECT_EQ(peer, kLoopback);
    }
    OsPollEntry entries[3] = {{listener, OS_POLL_IN, 0}, {served[0], OS_POLL_IN, 0}, {served[1], OS_POLL_IN, 0}};
    EXPECT_EQ(OsPollSockets(entries, 3, 50), 0) << "nothing sent yet";

    EXPECT_EQ(OsSend(clients[1], "x", 1), 1);
    // The result is the number of ready entries, not an index; revents tells which ones.
    EXPECT_EQ(OsPollSockets(entries, 3, 10000), 1);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_EQ(entries[1].revents, 0);
    EXPECT_NE(entries[2].revents & OS_POLL_IN, 0);
    char c = 0;
    // Takes the byte out, or entries[2] would still be ready in the later poll that expects
    // exactly two.
    EXPECT_EQ(OsRecv(served[1], &c, 1), 1);

    // A peer's close shows, and so does a new connection on the listener.
    OsCloseSocket(clients[0]);
    OsSocket third = OsTcpSocket();
    ASSERT_TRUE(OsConnectWithin(third, kLoopback, port, 5000));
    // The close and the new connection may become visible at different moments, so polling repeats
    // until both show. The third client is never accepted, which keeps the listener ready.
    EXPECT_TRUE(test::Eventually([&] { return OsPollSockets(entries, 3, 100) == 2; }));
    EXPECT_NE(entries[0].revents & OS_POLL_IN, 0);
    // Systems differ in whether a close shows as readable, as a hangup or as both.
    EXPECT_NE(entries[1].revents & (OS_POLL_IN | OS_POLL_HANGUP), 0);
    EXPECT_EQ(entries[2].revents, 0);
    EXPECT_EQ(OsRecv(served[0], &c, 1), 0);

    for (OsSocket s : {clients[1], served[0], served[1], third, listener}) OsCloseSocket(s);
}

TEST(PlatformSocket, DottedQuadsOnly)
{
    struct Case {
        const char *text;
        uint32_t address;
    } cases[] = {
        {"127.0.0.1", OsHostToNet32(0x7f000001u)},
        {"0.0.0.0", 0},
        {"10.1.2.254", OsHostToNet32(0x0a0102feu)},
        {"255.255.255.255", OS_INADDR_NONE},  // as inet_addr: the broadcast address reads as "none"
        {"10.1.1", OS_INADDR_NONE},           // goes to the resolver instead
        {"10", OS_INADDR_NONE},
        {"1.2.3.256", OS_INADDR_NONE},
        {"1.2.3.4.5", OS_INADDR_NONE},
        {"1.2.3.4 ", OS_INADDR_NONE},
        {" 1.2.3.4", OS_INADDR_NONE},
        {"0x7f.0.0.1", OS_INADDR_NONE},
        {"1..3.4", OS_INADDR_NONE},
        {"proxy.example", OS_INADDR_NONE},
        {"", OS_INADDR_NONE},
        {nullptr, OS_INADDR_NONE},
    };
    // Streaming a null char pointer is undefined, hence the substitute text.
    for (const Case &c : cases) EXPECT_EQ(OsParseIPv4(c.text), c.address) << (c.text ? c.text : "null");

    // Room for the longest form, 15 characters, and its terminator.
    char out[16];
    EXPECT_TRUE(OsFormatIPv4(OsHostToNet32(0xc0a80a01u), out, sizeof out));
    EXPECT_STREQ(out, "192.168.10.1");
    EXPECT_FALSE(OsFormatIPv4(OsHostToNet32(0xc0a80a01u), out, 8));

    uint16_t port = OsHostToNet16(0x1234);
    unsigned char bytes[2];
    // Copying the raw bytes shows the order in memory, high byte first, whatever the host's own
    // order.
    std::memcpy(bytes, &port, 2);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
}

TEST(PlatformSocket, ResolvesHostNames)
{
    uint32_t address = 0;
    EXPECT_TRUE(OsResolveHostIPv4("localhost", &address));
    EXPECT_EQ(address, OsParseIPv4("127.0.0.1"));
    address = 0;
    EXPECT_TRUE(OsResolveHostIPv4("10.1.2.3", &address));
    EXPECT_EQ(address, OsParseIPv4("10.1.2.3"));
    // A name with no address, through the fault point: no test asks the
    // system's resolver of any name but "localhost".
    OsInjectFault(OS_FAULT_RESOLVE_HOST, 0, 11004);
    // Cleared so that the check for 0 below proves a failed lookup wrote no address.
    address = 0;
    EXPECT_FALSE(OsResolveHostIPv4("localhost", &address));
    EXPECT_EQ(11004, OsSocketError());
    EXPECT_EQ(0u, address);
    EXPECT_TRUE(OsResolveHostIPv4("localhost", &address)) << "the fault fires once";
    OsClearFaults();
}

}  // namespace
