// A proxy that ends long after the library stopped waiting for it: once the
// library is uninitialised, nothing of it may stay in the host, and the exit
// event it left when killed is cleared by the next instance.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "proxy/exit_request.h"
#include "proxy_support.h"
#include "spine_support.h"
#include "state_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Descriptors of this process that are pidfds.
int OpenPidfds()
{
    int n = 0;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc/self/fd", ec))
        if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]") ++n;
    return n;
}

// The parent pid from /proc/<pid>/stat; -1 when the process is gone.
int ParentOf(uint32_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 4 >= stat.size() ? -1 : std::atoi(stat.c_str() + paren + 4);
}

std::string ExitEventPath(uint32_t pid)
{
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/razova/" + test::ExitEventName(pid);
}

class LateProxy : public test::StateTest {
protected:
    void TearDown() override
    {
        g_proxyStopWaitMs = 5000;
        test::StateTest::TearDown();
    }
};

TEST_F(LateProxy, NothingOfOursOutlivesUninitialize)
{
    // Holds its exit event as the proxy does, but ignores it: it ends only
    // when the test kills it, after the library gave up waiting.
    std::string dir = test::NewDir("late-proxy");
    std::string exe = test::JoinPath(dir, "late-proxy.sh");
    ASSERT_TRUE(test::WriteFileBytes(exe, "#!/bin/sh\n"
                                          "event=\"$XDG_RUNTIME_DIR/razova/Talvenor Process $$ Please Exit\"\n"
                                          "mkfifo \"$event\" && exec 3<>\"$event\" && exec sleep 60\n"));
    ASSERT_EQ(0, chmod(exe.c_str(), 0755));
    int pidfdsBefore = OpenPidfds();

    ASSERT_EQ(PXR_OK, PXInitialize(0));
    uint16_t port = test::FreePort();
    ASSERT_EQ(PXR_OK, PXStartupSync("", exe.c_str(), dir.c_str(), &port));
    uint32_t pid = test::WorkerNow().proxyProcessId;
    ASSERT_TRUE(test::Eventually([&] { return test::EventExists(pid); }));
    OsHandle watcher = OsOpenProcess(pid);
    ASSERT_NE(nullptr, watcher);

    g_proxyStopWaitMs = 100;
    EXPECT_EQ(PXR_OK, PXUninitialize());
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(watcher, 0)) << "it outlived the teardown";
    EXPECT_NE(getpid(), ParentOf(pid));

    ASSERT_EQ(0, kill(static_cast<pid_t>(pid), SIGKILL));
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(watcher, 20000));
    OsCloseHandle(watcher);
    // Neither a zombie to reap nor a pidfd: the library never was its parent.
    EXPECT_NE(getpid(), ParentOf(pid));
    EXPECT_EQ(pidfdsBefore, OpenPidfds());

    // Killed, it left its exit event behind; the next instance clears it.
    struct stat st {};
    EXPECT_EQ(0, lstat(ExitEventPath(pid).c_str(), &st));
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    EXPECT_NE(0, lstat(ExitEventPath(pid).c_str(), &st));
    PXUninitialize();
}

}  // namespace
