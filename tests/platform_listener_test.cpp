// Who owns a loopback listener: this process's listeners, another
// process's, none, and what a memo of an earlier answer may shortcut.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "platform/platform.h"
#include "squatter.h"
#include "test_support.h"

namespace {

const uint32_t LOOPBACK = OsParseIPv4("127.0.0.1");

struct OwnListener {
    OsSocket socket = OS_INVALID_SOCKET;
    uint16_t port = 0;
    // bound: listening, or only bound (a port that refuses connections).
    bool Open(uint32_t address, bool listen = true)
    {
        uint16_t p = test::FreePort();
        socket = OsTcpSocket();
        if (socket == OS_INVALID_SOCKET || !OsSetReuseAddress(socket) || !OsBind(socket, address, p)) return false;
        if (listen && !OsListen(socket, 4)) return false;
        port = p;
        return true;
    }
    void Close()
    {
        OsCloseSocket(socket);
        socket = OS_INVALID_SOCKET;
    }
    ~OwnListener() { Close(); }
};

class ListenerOwnerTest : public ::testing::Test {
protected:
    test::StrictListenerOwners strict;
    void TearDown() override { OsClearFaults(); }
};

const char *Name(OsListenerOwner owner)
{
    return owner == OS_LISTENER_OWNED ? "owned" : owner == OS_LISTENER_NOT_OWNED ? "not owned" : "unknown";
}

// Wine builds its table from the host's: the rule is always checked
// natively, and marked under wine only when its table cannot name owners.
#define SKIP_IF_WINE_CANNOT_TELL(port, pid)                                                                            \
    do {                                                                                                               \
        if (OsRunningUnderWine()) {                                                                                    \
            OsListenerOwner probe = OsTcpListenerOwnedBy(port, pid, nullptr);                                          \
            if (probe != OS_LISTENER_OWNED)                                                                            \
                GTEST_SKIP() << "wine's listener table does not name this process as the owner (" << Name(probe)       \
                             << ", error " << OsGetLastError() << ")";                                                 \
        }                                                                                                              \
    } while (0)

TEST_F(ListenerOwnerTest, OwnedOnlyByTheProcessHoldingTheListener)
{
    const uint32_t self = OsGetCurrentProcessId();
    OwnListener loopback, wildcard, bound;
    ASSERT_TRUE(loopback.Open(LOOPBACK));
    ASSERT_TRUE(wildcard.Open(OS_INADDR_ANY));
    ASSERT_TRUE(bound.Open(LOOPBACK, false));
    test::Squatter other;
    ASSERT_TRUE(test::StartSquatter(&other, test::FreePort()));
    SKIP_IF_WINE_CANNOT_TELL(loopback.port, self);

    struct Case {
        const char *what;
        uint16_t port;
        uint32_t pid;
        OsListenerOwner expected;
    } cases[] = {
        {"ours on 127.0.0.1", loopback.port, self, OS_LISTENER_OWNED},
        {"ours, asked for the other process", loopback.port, other.pid, OS_LISTENER_NOT_OWNED},
        {"ours on the wildcard", wildcard.port, self, OS_LISTENER_OWNED},
        {"the other process's", other.port, self, OS_LISTENER_NOT_OWNED},
        {"the other process's, asked for it", other.port, other.pid, OS_LISTENER_OWNED},
        {"bound, not listening", bound.port, self, OS_LISTENER_NOT_OWNED},
        {"no process", loopback.port, 0, OS_LISTENER_NOT_OWNED},
    };
    // Where the first table cannot be read, the fallback gives the same answers.
    struct Source {
        const char *what;
        bool injectFault;
    } sources[] = {
        {"listener table", false},
#ifndef _WIN32
        {"fallback table", true},
#endif
    };
    for (const Source &source : sources) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(source.what) + ": " + c.what);
            if (source.injectFault) OsInjectFault(OS_FAULT_LISTENER_TABLE, 0, OS_ERROR_ACCESS_DENIED);
            EXPECT_STREQ(Name(c.expected), Name(OsTcpListenerOwnedBy(c.port, c.pid, nullptr)));
            OsClearFaults();
        }
    }
}

TEST_F(ListenerOwnerTest, TableThatCannotBeReadIsUnknownWithItsCause)
{
    OwnListener loopback;
    ASSERT_TRUE(loopback.Open(LOOPBACK));
    OsInjectFault(OS_FAULT_LISTENER_TABLE, 0, OS_ERROR_ACCESS_DENIED);
#ifndef _WIN32
    OsInjectFault(OS_FAULT_LISTENER_TABLE_FALLBACK, 0, OS_ERROR_ACCESS_DENIED);
#endif
    OsSetLastError(OS_ERROR_SUCCESS);
    EXPECT_EQ(OS_LISTENER_UNKNOWN, OsTcpListenerOwnedBy(loopback.port, OsGetCurrentProcessId(), nullptr));
    EXPECT_EQ(OS_ERROR_ACCESS_DENIED, OsGetLastError());
}

// A memo filled for one listener must not vouch for whatever holds the port
// next, nor for another process.
TEST_F(ListenerOwnerTest, MemoNeverOutlivesTheListenerItNames)
{
    const uint32_t self = OsGetCurrentProcessId();
    OsListenerMemo memo;
    OwnListener first;
    ASSERT_TRUE(first.Open(LOOPBACK));
    const uint16_t port = first.port;
    SKIP_IF_WINE_CANNOT_TELL(port, self);
    EXPECT_EQ(OS_LISTENER_OWNED, OsTcpListenerOwnedBy(port, self, &memo));
    EXPECT_EQ(OS_LISTENER_OWNED, OsTcpListenerOwnedBy(port, self, &memo));

    first.Close();
    EXPECT_EQ(OS_LISTENER_NOT_OWNED, OsTcpListenerOwnedBy(port, self, &memo)) << "nobody listens";
    test::Squatter other;
    ASSERT_TRUE(test::StartSquatter(&other, port));
    EXPECT_EQ(OS_LISTENER_NOT_OWNED, OsTcpListenerOwnedBy(port, self, &memo));
    EXPECT_EQ(OS_LISTENER_OWNED, OsTcpListenerOwnedBy(port, other.pid, &memo));
    EXPECT_EQ(OS_LISTENER_NOT_OWNED, OsTcpListenerOwnedBy(port, self, &memo)) << "the memo now names the other";
    int connections = 0;
    std::string bytes;
    ASSERT_TRUE(test::StopSquatter(&other, &connections, &bytes));

    OwnListener second;
    second.socket = OsTcpSocket();
    ASSERT_TRUE(OsSetReuseAddress(second.socket) && OsBind(second.socket, LOOPBACK, port) &&
                OsListen(second.socket, 4));
    EXPECT_EQ(OS_LISTENER_OWNED, OsTcpListenerOwnedBy(port, self, &memo));
    OsForgetListenerMemo(&memo);
}

// What a memo keeps for the next check is one descriptor at most, whatever
// the number of checks, and it is the memo's holder who gives it back.
TEST_F(ListenerOwnerTest, MemoKeepsOneDescriptorUntilForgotten)
{
    const uint32_t self = OsGetCurrentProcessId();
    OwnListener listener;
    ASSERT_TRUE(listener.Open(LOOPBACK));
    SKIP_IF_WINE_CANNOT_TELL(listener.port, self);
    const int before = test::OpenDescriptors();
    EXPECT_EQ(OS_LISTENER_OWNED, OsTcpListenerOwnedBy(listener.port, self, nullptr));
    EXPECT_EQ(test::OpenDescriptors(), before) << "a check without a memo keeps nothing";
    OsListenerMemo memo;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(OS_LISTENER_OWNED, OsTcpListenerOwnedBy(listener.port, self, &memo));
    EXPECT_LE(test::OpenDescriptors(), before + 1);
    OsForgetListenerMemo(&memo);
    EXPECT_EQ(test::OpenDescriptors(), before);
    EXPECT_EQ(OS_LISTENER_OWNED, OsTcpListenerOwnedBy(listener.port, self, &memo)) << "a forgotten memo starts afresh";
    OsForgetListenerMemo(&memo);
    OsForgetListenerMemo(&memo);
    EXPECT_EQ(test::OpenDescriptors(), before);
}

// The table is the machine's: other programs add listeners between the size
// the system answers and the read that follows. The answer stays known.
TEST_F(ListenerOwnerTest, TableThatGrowsWhileItIsReadIsStillRead)
{
    const uint32_t self = OsGetCurrentProcessId();
    OwnListener mine;
    ASSERT_TRUE(mine.Open(LOOPBACK));
    // Wine's rows name no owner: taken as ours here, since the read is what
    // this test checks.
    OsAcceptUnnamedListenerOwners(OsRunningUnderWine());
    std::vector<uint16_t> ports;
    for (int i = 0; i < 48; ++i) {
        ports.push_back(test::FreePort());
        ASSERT_NE(0, ports.back());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    // Opens them all, one after another, and closes them again, until told.
    std::thread churn([&] {
        std::vector<OwnListener> open(ports.size());
        while (!stop.load()) {
            for (size_t i = 0; i < ports.size(); ++i) {
                OwnListener &l = open[i];
                l.socket = OsTcpSocket();
                if (OsSetReuseAddress(l.socket) && OsBind(l.socket, LOOPBACK, ports[i])) OsListen(l.socket, 1);
            }
            for (OwnListener &l : open) l.Close();
            ++rounds;
        }
    });
    int unknown = 0;
    uint32_t error = 0;
    // Under wine one read takes a good part of a second on a busy machine.
    for (int i = 0; i < 40 || rounds.load() < 2; ++i) {
        OsListenerOwner owner = OsTcpListenerOwnedBy(mine.port, self, nullptr);
        if (owner != OS_LISTENER_OWNED) {
            ++unknown;
            error = OsGetLastError();
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(0, unknown) << "last error " << error;
}

}  // namespace
