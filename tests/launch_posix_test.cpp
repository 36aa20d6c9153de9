// What the started proxy inherits from its host on POSIX: nothing but
// standard input, output and error, not even the host's process group; and
// it leaves no zombie behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proxy_support.h"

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

int g_interrupts[2] = {-1, -1};
void OnInterrupt(int)
{
    const char byte = 1;
    ssize_t ignored = write(g_interrupts[1], &byte, 1);
    (void)ignored;
}

// A host that leads a process group of its own, as a shell runs a job in a
// terminal, and survives SIGINT: it starts the proxy in args[0] at port
// args[1], writes the proxy's pid to args[2], sets the named event args[3],
// and sets args[4] at the first SIGINT. Then it waits to be killed.
int HostLeadingItsGroup(const std::vector<std::string> &args)
{
    if (setpgid(0, 0) != 0 || pipe2(g_interrupts, O_CLOEXEC) != 0) return 2;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    if (sigaction(SIGINT, &action, nullptr) != 0 || PXInitialize(0) != PXR_OK) return 3;
    uint16_t port = static_cast<uint16_t>(std::stoi(args[1]));
    if (PXStartupSync("", RAZOVA_PXPROXY_PATH, args[0].c_str(), &port) != PXR_OK) return 4;
    std::ofstream(args[2]) << test::WorkerNow().proxyProcessId;
    OsHandle ready = OsOpenEvent(OS_EVENT_MODIFY_STATE, args[3].c_str());
    OsHandle interrupted = OsOpenEvent(OS_EVENT_MODIFY_STATE, args[4].c_str());
    if (!ready || !interrupted || !OsSetEvent(ready)) return 5;
    struct pollfd p = {g_interrupts[0], POLLIN, 0};
    while (poll(&p, 1, 60000) < 0) {}
    if (p.revents & POLLIN) OsSetEvent(interrupted);
    OsHandle never = OsCreateEvent(true, false, nullptr);
    OsWaitForSingleObject(never, 120000);
    PXUninitialize();
    return 0;
}
test::HelperRegistration g_hostLeadingItsGroup("host-leading-its-group", HostLeadingItsGroup);

// Ctrl+C in the host's terminal is SIGINT to the host's process group. The
// proxy is not in it: it keeps serving, and still ends with its host.
TEST(LaunchPosix, InterruptToTheHostsProcessGroupDoesNotReachTheProxy)
{
    const std::string dir = test::NewDir("proxy");
    const std::string out = test::JoinPath(test::NewDir("answer"), "proxy-pid");
    OsHandle ready = OsCreateEvent(true, false, "HostReady");
    OsHandle interrupted = OsCreateEvent(true, false, "HostInterrupted");
    const uint16_t port = test::FreePort();
    uint32_t hostPid = 0;
    OsHandle host = test::StartHelper("host-leading-its-group",
                                      {dir, std::to_string(port), out, "HostReady", "HostInterrupted"}, &hostPid);
    ASSERT_NE(nullptr, host);
    uint32_t proxyPid = 0;
    OsHandle proxy = nullptr;
    if (OsWaitForSingleObject(ready, 60000) == OS_WAIT_OBJECT_0 && (std::ifstream(out) >> proxyPid))
        proxy = OsOpenProcess(proxyPid);
    EXPECT_NE(nullptr, proxy) << "the host did not start its proxy";
    // Signalled only as the group of its own that it leads, never ours.
    if (proxy && getpgid(static_cast<pid_t>(hostPid)) == static_cast<pid_t>(hostPid)) {
        EXPECT_NE(getpgid(static_cast<pid_t>(hostPid)), getpgid(static_cast<pid_t>(proxyPid)));
        EXPECT_EQ(0, kill(-static_cast<pid_t>(hostPid), SIGINT));
        EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(interrupted, 30000)) << "the host was not interrupted";
        // A proxy the signal reached would have ended before it answered.
        EXPECT_EQ(std::to_string(proxyPid), test::Status(port)["pid"]) << "the proxy did not survive";
    } else {
        ADD_FAILURE() << "the host does not lead a process group";
    }
    // Its host gone, it ends by its watch on the host.
    OsTerminateProcess(host);
    EXPECT_TRUE(test::WaitProcess(host, 30000));
    OsCloseHandle(host);
    if (proxy) {
        EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(proxy, 30000)) << "the proxy outlived its host";
        OsTerminateProcess(proxy);
        OsCloseHandle(proxy);
    }
    OsCloseHandle(ready);
    OsCloseHandle(interrupted);
}

}  // namespace
