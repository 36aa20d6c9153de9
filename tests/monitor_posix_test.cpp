// The health monitor on POSIX: what repeated restarts leave behind
// (descriptors, zombies), and proxies that hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "descriptors.h"
#include "monitor_support.h"
#include "state_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test::EXITED;
using test::FAILED;
using test::MISSED;
using test::MonitorEvents;
using test::RESTARTED;

class MonitorPosixTest : public test::MonitorTest {};

// The state letter and the parent of a process, from /proc/<pid>/stat;
// false when there is no such process.
bool ProcessStat(const fs::path &procDir, char *state, std::string *ppid)
{
    std::ifstream stat(procDir / "stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (name) state ppid ...": the name may hold anything, even ")".
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return false;
    *state = line[close + 2];
    *ppid = line.substr(close + 4, line.find(' ', close + 4) - (close + 4));
    return true;
}

const std::string &Self()
{
    static const std::string self = std::to_string(getpid());
    return self;
}

// Children of this process that have ended and were never reaped.
std::vector<std::string> ZombieChildren()
{
    std::vector<std::string> zombies;
    char state;
    std::string ppid;
    for (const auto &entry : fs::directory_iterator("/proc"))
        if (ProcessStat(entry.path(), &state, &ppid) && state == 'Z' && ppid == Self())
            zombies.push_back(entry.path().filename().string());
    return zombies;
}

// What a folder holds, by name.
std::vector<std::string> Entries(const fs::path &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Killed again and again, the proxy is seen to die and restarted every
// time, and nothing of the dead ones stays: no zombie, no descriptor, no
// named object or file in the runtime folder.
TEST_F(MonitorPosixTest, KillCyclesAreCountedExactlyAndLeaveNothing)
{
    const uint32_t cycles = test::SoakCount(50, 1000);
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::vector<std::string> beforeProxy = Entries(runtime);
    // Every kill is rapid: keep under the limit. No heartbeat falls due
    // meanwhile: one that meets a proxy just killed would add its own event.
    ASSERT_EQ(PXR_OK, MonitorConfig(cycles + 1, 0, 3600, -1, 0));
    ASSERT_NE(0u, StartProxy());
    ASSERT_EQ(PXR_OK, MonitorStart());
    int baseline = 0;
    std::vector<std::string> runtimeBaseline;
    for (uint32_t i = 1; i <= cycles; ++i) {
        ASSERT_TRUE(Kill(test::WorkerNow().proxyProcessId)) << "cycle " << i;
        ASSERT_TRUE(test::WaitForEvents(3 * i)) << "cycle " << i;
        // The worker is between two waits, its restart done.
        ASSERT_TRUE(test::OnWorker([] {}));
        if (i == 1) {
            baseline = test::OpenDescriptors();
            runtimeBaseline = Entries(runtime);
        }
    }
    EXPECT_EQ(baseline, test::OpenDescriptors());
    EXPECT_EQ(std::vector<std::string>{}, ZombieChildren());
    EXPECT_EQ(runtimeBaseline, Entries(runtime)) << "what the killed proxies held stayed behind";
    // Exactly three events per kill, in order; the first that differs is named.
    const MonitorEvents received = test::ReceivedEvents();
    EXPECT_EQ(3 * cycles, received.size());
    const test::MonitorEvent cycle[] = {EXITED, FAILED, RESTARTED};
    for (size_t k = 0; k < received.size(); ++k)
        if (received[k] != cycle[k % 3]) {
            ADD_FAILURE() << "event " << k << " of cycle " << k / 3 + 1 << " is (" << received[k].first << ", "
                          << received[k].second << ")";
            break;
        }
    EXPECT_EQ(static_cast<int32_t>(cycles), test::WorkerNow().restartCount);
    ASSERT_EQ(PXR_OK, Shutdown());
    EXPECT_EQ(std::vector<std::string>{}, ZombieChildren());
    EXPECT_EQ(beforeProxy, Entries(runtime));
    if (!HasFailure()) test::SoakFigure("proxy kill cycles survived", cycles);
}

TEST_F(MonitorPosixTest, AnotherStartReplacesTheTimer)
{
    ASSERT_EQ(PXR_OK, MonitorStart());
    int baseline = test::OpenDescriptors();
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_EQ(PXR_OK, MonitorStart());
    EXPECT_EQ(baseline, test::OpenDescriptors());
    ASSERT_EQ(PXR_OK, MonitorShutdown());
    EXPECT_EQ(baseline - 1, test::OpenDescriptors());
}

bool IsOurChild(uint32_t pid)
{
    char state;
    std::string ppid;
    return ProcessStat(fs::path("/proc") / std::to_string(pid), &state, &ppid) && ppid == Self();
}

// The heartbeats answered by the proxy at port so far, from its status.
int HeartbeatsAnswered(uint16_t port)
{
    OsSocket s = OsTcpSocket();
    std::string answer;
    const std::string request = "GET http://127.0.0.1/status HTTP/1.0\r\n\r\n";
    if (OsConnect(s, OsParseIPv4("127.0.0.1"), port) &&
        OsSend(s, request.c_str(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        char buffer[4096];
        for (int n; OsWaitReadable(s, 5000) == 1 && (n = OsRecv(s, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
    }
    OsCloseSocket(s);
    size_t at = answer.find("\nheartbeats=");
    return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 12);
}

// A stopped proxy answers nothing and ignores its exit event: it is ended,
// and a new one that answers takes over its port; when that one stops too,
// it is replaced in turn.
TEST_F(MonitorPosixTest, StoppedProxyIsEndedAndReplacedEveryTime)
{
    ASSERT_EQ(PXR_OK, MonitorConfig(100, 0, 1, 2, 1));
    uint32_t pid = StartProxy();
    ASSERT_NE(0u, pid);
    ASSERT_EQ(PXR_OK, MonitorStart());
    // A stopped proxy that outlives a failed test is ended here.
    struct Stopped : std::vector<uint32_t> {
        ~Stopped()
        {
            for (uint32_t old : *this)
                if (IsOurChild(old)) kill(static_cast<pid_t>(old), SIGKILL);
        }
    } stopped;
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(0, kill(static_cast<pid_t>(pid), SIGSTOP));
        stopped.push_back(pid);
        ASSERT_TRUE(test::WaitForEvents(4 * round, 60000));
        pid = test::WorkerNow().proxyProcessId;
        EXPECT_NE(stopped.back(), pid);
        // The new proxy answers the monitor's heartbeats.
        EXPECT_TRUE(test::Eventually([&] { return HeartbeatsAnswered(port_) >= 2; }, 20000));
        EXPECT_EQ(4 * round, test::ReceivedEvents().size()) << "a miss while the new proxy answers";
    }
    EXPECT_EQ((MonitorEvents{MISSED, MISSED, FAILED, RESTARTED, MISSED, MISSED, FAILED, RESTARTED}),
              test::ReceivedEvents());
    // The stopped ones are gone, and reaped.
    for (uint32_t old : stopped) EXPECT_FALSE(IsOurChild(old)) << old;
    EXPECT_EQ(std::vector<std::string>{}, ZombieChildren());
    ASSERT_EQ(PXR_OK, Shutdown());
}

}  // namespace
