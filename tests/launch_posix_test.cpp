// What the started proxy inherits from its host on POSIX: nothing but
// standard input, output and error; and it leaves no zombie behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "spine_support.h"
#include "state_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class LaunchPosixTest : public test::LibraryTest {};

OsHandle g_done = nullptr;
void RAZOVA_CALL Done(int32_t, int32_t) { OsSetEvent(g_done); }

TEST_F(LaunchPosixTest, ProxyGetsNoDescriptorOfTheHostAndIsReaped)
{
    std::string dir = test::NewDir("proxy");
    // A descriptor of the host without close-on-exec, as a careless host has.
    std::string marker = test::JoinPath(dir, "host-private.txt");
    std::FILE *leak = std::fopen(marker.c_str(), "w");
    ASSERT_NE(nullptr, leak);

    uint16_t port = test::FreePort();
    ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
    uint32_t pid = 0;
    ASSERT_TRUE(test::OnWorker([&] { pid = Worker().proxyProcessId; }));
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> targets;
    for (const auto &entry : fs::directory_iterator(fdDir)) {
        std::error_code ec;
        targets.push_back(std::to_string(std::stoi(entry.path().filename().string())) + " -> " +
                          fs::read_symlink(entry.path(), ec).string());
    }
    std::fclose(leak);
    for (const std::string &t : targets) {
        SCOPED_TRACE(t);
        EXPECT_EQ(std::string::npos, t.find("host-private.txt"));
        EXPECT_EQ(std::string::npos, t.find("JobQueueMutex"));
        EXPECT_EQ(std::string::npos, t.find("ClearCacheEvent"));
    }
    EXPECT_GE(targets.size(), 3u);

    g_done = OsCreateEvent(true, false, nullptr);
    ASSERT_EQ(PXR_OK, PXShutdown(Done));
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_done, 30000));
    OsCloseHandle(g_done);
    // Reaped: no zombie stays under our pid.
    EXPECT_TRUE(test::Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
