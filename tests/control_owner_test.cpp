// Only the proxy the library started hears its requests: a stranger on the
// control port gets at most a connection, never a byte, and the exchange
// ends as a failed connect does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "callback_record.h"
#include "control/messages.h"
#include "control/transport.h"
#include "jobs/job.h"
#include "jobs/worker.h"
#include "proxy_support.h"
#include "squatter.h"
#include "state_support.h"
#include "test_support.h"

namespace {

const char HELD[] = "SendControlRequest: control port held by another process\n";

std::mutex g_logLock;
std::vector<std::string> g_log;
void Capture(const char *text)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.emplace_back(text);
}
int Logged(const std::string &text)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    return static_cast<int>(std::count(g_log.begin(), g_log.end(), text));
}

class ControlOwnerTest : public test::StateTest {
protected:
    test::StrictListenerOwners strict;
    std::string dir;

    void SetUp() override
    {
        test::StateTest::SetUp();
        g_log.clear();
        SetDebugLogHook(Capture);
        dir = test::NewDir("proxy");
        StoreStringSetting(&Worker().proxyDirectory, dir.c_str());
        test::DumpTimer() = OsCreateWaitableTimer();
        WorkerState &w = Worker();
        w.authSessionIdLen = 7;
        CopyText1023(w.authSessionId, "id-text");
        w.authSecretLen = 11;
        CopyText1023(w.authSecret, "secret-text");
    }
    void TearDown() override
    {
        SetDebugLogHook(nullptr);
        OsClearFaults();
        OsCloseHandle(test::DumpTimer());
        test::DumpTimer() = nullptr;
        test::StateTest::TearDown();
    }

    // What the library holds once it started a proxy: its process, id and port.
    static void Believe(uint16_t port, uint32_t pid)
    {
        WorkerState &w = Worker();
        OsCloseHandle(w.proxyProcess);
        w.proxyProcess = OsOpenProcess(pid);
        w.proxyProcessId = pid;
        w.controlPort = port;
    }

    static int32_t SetScreenName(const char *name)
    {
        test::g_record = {};
        Job *job = AllocateJob(JobType::PXSETSCREENNAME);
        CopyText1023(job->payload.text.text, name);
        job->callback = test::RecordCallback;
        DispatchEntryOf(static_cast<int32_t>(job->type))->handler(job);
        EXPECT_EQ(1, test::g_record.calls);
        return test::g_record.result;
    }

    // Every kind of exchange against whatever holds the port; each one must
    // end as a failed connect.
    static void ExpectEveryExchangeRefused()
    {
        const int before = Logged(HELD);
        EXPECT_EQ(PXR_SOCKET, SetScreenName("refused"));
        EXPECT_EQ(PXR_SOCKET, SendConfigureMessage(CFG_SESSION));
        EXPECT_EQ(PXR_SOCKET, SendConfigureMessage(CFG_SET_HOST));
        EXPECT_EQ(-1, SendHeartbeat());
        EXPECT_EQ(before + 4, Logged(HELD));
    }
};

// Natively the rule is always checked; wine builds its table from the
// host's and may not name owners.
bool WineCannotTell(uint16_t port, uint32_t pid, std::string *why)
{
    if (!OsRunningUnderWine()) return false;
    OsListenerOwner owner = OsTcpListenerOwnedBy(port, pid, nullptr);
    if (owner == OS_LISTENER_OWNED) return false;
    *why = "wine's listener table does not name the proxy as the owner of its port (answer " + std::to_string(owner) +
           ", error " + std::to_string(OsGetLastError()) + ")";
    return true;
}

TEST_F(ControlOwnerTest, StrangerOnTheDeadProxysPortHearsNothingAndTheProxyIsHeardAgain)
{
    test::Proxy proxy;
    ASSERT_TRUE(test::Start(&proxy, dir));
    std::string why;
    if (WineCannotTell(proxy.port, proxy.pid, &why)) GTEST_SKIP() << why;
    Believe(proxy.port, proxy.pid);
    EXPECT_EQ(PXR_OK, SetScreenName("first"));
    EXPECT_EQ(0, SendHeartbeat());

    // The proxy ends and a stranger takes its port before the library
    // has noticed.
    ASSERT_TRUE(test::Stop(&proxy));
    test::Squatter stranger;
    ASSERT_TRUE(test::StartSquatter(&stranger, proxy.port));
    ExpectEveryExchangeRefused();
    int connections = -1;
    std::string bytes;
    ASSERT_TRUE(test::StopSquatter(&stranger, &connections, &bytes));
    EXPECT_EQ(4, connections) << "each exchange connected before it was refused";
    EXPECT_EQ("", bytes);

    // A proxy back on the port is heard again.
    test::Proxy again;
    again.port = proxy.port;
    ASSERT_TRUE(test::Start(&again, dir));
    Believe(again.port, again.pid);
    EXPECT_EQ(PXR_OK, SetScreenName("third"));
    EXPECT_EQ(0, SendHeartbeat());
    EXPECT_EQ("third", test::Status(again.port)["screen_name"]);
}

// The port chosen for a proxy that has not bound it yet: the proxy runs,
// but the listener there is not its socket.
TEST_F(ControlOwnerTest, LiveProxyDoesNotVouchForAStrangersListener)
{
    test::Proxy proxy;
    ASSERT_TRUE(test::Start(&proxy, dir));
    std::string why;
    if (WineCannotTell(proxy.port, proxy.pid, &why)) GTEST_SKIP() << why;
    test::Squatter stranger;
    ASSERT_TRUE(test::StartSquatter(&stranger, test::FreePort()));
    Believe(stranger.port, proxy.pid);
    ExpectEveryExchangeRefused();
    int connections = -1;
    std::string bytes;
    ASSERT_TRUE(test::StopSquatter(&stranger, &connections, &bytes));
    EXPECT_EQ("", bytes);

    Believe(proxy.port, proxy.pid);
    EXPECT_EQ(PXR_OK, SendConfigureMessage(CFG_STANDARD));
}

// A check that cannot be made sends nothing either, and says why.
TEST_F(ControlOwnerTest, OwnerThatCannotBeCheckedIsNotSentTo)
{
    test::Proxy proxy;
    ASSERT_TRUE(test::Start(&proxy, dir));
    Believe(proxy.port, proxy.pid);
    OsInjectFault(OS_FAULT_LISTENER_TABLE, 0, OS_ERROR_ACCESS_DENIED);
#ifndef _WIN32
    OsInjectFault(OS_FAULT_LISTENER_TABLE_FALLBACK, 0, OS_ERROR_ACCESS_DENIED);
#endif
    EXPECT_EQ(PXR_SOCKET, SendConfigureMessage(CFG_SESSION));
    char reason[256];
    OsFormatErrorMessage(OS_ERROR_ACCESS_DENIED, reason, sizeof reason);
    EXPECT_EQ(1, Logged(std::string("SendControlRequest: control port owner cannot be checked: ") + reason + "\n"));
    std::map<std::string, std::string> status = test::Status(proxy.port);
    EXPECT_EQ("0", status["configures_accepted"]);
    EXPECT_EQ(0u, status.count("auth_session_id_len")) << "no session reached the proxy";
}

}  // namespace
