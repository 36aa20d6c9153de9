// The health monitor on POSIX: what repeated restarts leave behind
// (descriptors, zombies), and proxies that hang.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "monitor_support.h"
#include "state_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test::EXITED;
using test::FAILED;
using test::MonitorEvents;
using test::RESTARTED;

class MonitorPosixTest : public test::MonitorTest {};

size_t OpenDescriptors()
{
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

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

TEST_F(MonitorPosixTest, FiftyKillsLeaveNoZombieAndNoDescriptor)
{
    const size_t cycles = 50;
    ASSERT_EQ(PXR_OK, MonitorConfig(1000, 0, 0, -1, 0));  // every kill is rapid: keep under the limit
    ASSERT_NE(0u, StartProxy());
    ASSERT_EQ(PXR_OK, MonitorStart());
    size_t baseline = 0;
    for (size_t i = 1; i <= cycles; ++i) {
        ASSERT_TRUE(Kill(test::WorkerNow().proxyProcessId)) << "cycle " << i;
        ASSERT_TRUE(test::WaitForEvents(3 * i)) << "cycle " << i;
        // The worker is between two waits, its restart done.
        ASSERT_TRUE(test::OnWorker([] {}));
        if (i == 1) baseline = OpenDescriptors();
    }
    EXPECT_EQ(baseline, OpenDescriptors());
    EXPECT_EQ(std::vector<std::string>{}, ZombieChildren());
    MonitorEvents expected;
    for (size_t i = 0; i < cycles; ++i) expected.insert(expected.end(), {EXITED, FAILED, RESTARTED});
    EXPECT_EQ(expected, test::ReceivedEvents());
    EXPECT_EQ(static_cast<int32_t>(cycles), test::WorkerNow().restartCount);
    ASSERT_EQ(PXR_OK, Shutdown());
    EXPECT_EQ(std::vector<std::string>{}, ZombieChildren());
}

TEST_F(MonitorPosixTest, AnotherStartReplacesTheTimer)
{
    ASSERT_EQ(PXR_OK, MonitorStart());
    size_t baseline = OpenDescriptors();
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_EQ(PXR_OK, MonitorStart());
    EXPECT_EQ(baseline, OpenDescriptors());
    ASSERT_EQ(PXR_OK, MonitorShutdown());
    EXPECT_EQ(baseline - 1, OpenDescriptors());
}

}  // namespace
