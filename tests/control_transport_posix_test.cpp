// Descriptor 0 is a socket like any other: a host that closed its standard
// input gets its control socket there.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/transport.h"
#include "state_support.h"
#include "test_support.h"

namespace {

using TransportPosixTest = test::StateTest;

// One thread only: no other thread may take descriptor 0 meanwhile (a
// blocked accept reserves the lowest free descriptor), so the listener is
// served here, its connection completing through the backlog.
TEST_F(TransportPosixTest, SocketOnDescriptorZeroIsUsedAndClosed)
{
    const uint32_t loopback = OsParseIPv4("127.0.0.1");
    uint16_t port = test::FreePort();
    OsSocket listener = OsTcpSocket();
    ASSERT_TRUE(OsBind(listener, loopback, port) && OsListen(listener, 4));
    Worker().controlPort = port;
    Worker().proxyProcessId = OsGetCurrentProcessId();  // the listener is ours
    int savedInput = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(0, close(0));

    OsSocket socket = OS_INVALID_SOCKET;
    int32_t sent = SendControlRequest("GET / HTTP/1.1\r\n\r\n", 18, &socket);
    OsSocket served = OsAccept(listener);
    const char answer[] = "HTTP/1.0 200 OK\r\n\r\n";
    bool answered = served != OS_INVALID_SOCKET && OsSend(served, answer, sizeof answer - 1) == sizeof answer - 1;
    char buffer[64];
    int32_t received = sent == 0 ? ReceiveControlResponse(buffer, sizeof buffer, socket, 0) : sent;
    int32_t closed = CloseControlSocket(socket);
    bool zeroStillOpen = fcntl(0, F_GETFD) != -1;

    // Standard input back before anything can fail.
    int restored = dup2(savedInput, 0);
    close(savedInput);
    OsCloseSocket(served);
    OsCloseSocket(listener);
    ASSERT_EQ(0, restored);
    EXPECT_EQ(0, sent);
    EXPECT_EQ(static_cast<OsSocket>(0), socket);
    EXPECT_TRUE(answered);
    EXPECT_EQ(19, received);
    EXPECT_EQ(0, closed);
    EXPECT_FALSE(zeroStillOpen);
}

}  // namespace
