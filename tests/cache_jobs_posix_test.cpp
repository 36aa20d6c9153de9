// Cache sizes set against file systems of known size, with the proxy
// restarted for them; and the proxy's name as the POSIX process list gives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "cache/cache_jobs.h"
#include "cache_jobs_support.h"
#include "proxy/exit_request.h"
#include "proxy_support.h"
#include "tmpfs_support.h"

namespace fs = std::filesystem;

namespace {

using test::Answer;

class TmpfsCacheJobsTest : public test::CacheJobsTest {
protected:
    void SetUp() override
    {
        test::CacheJobsTest::SetUp();
        std::string unavailable = test::TmpfsUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    test::TmpfsMounts mounts_;
};

TEST_F(TmpfsCacheJobsTest, SizeQueriesAndChangesRestartTheProxyOnlyForANewSize)
{
    // Free 376 MB: the maximum is 300 (75 held back) and the default 64.
    // Free 50 MB: less than 32 MB would remain, so the maximum is 0.
    const std::string roomy = mounts_.Mount(376), cramped = mounts_.Mount(50);
    int32_t maximum = -1;
    uint32_t suggested = 7;
    EXPECT_EQ(PXR_OK, PXGetMaxCacheSizeSync(roomy.c_str(), &maximum));
    EXPECT_EQ(300, maximum);
    EXPECT_EQ(PXR_OK, PXGetDefaultCacheSizeSync(roomy.c_str(), &suggested));
    EXPECT_EQ(64u, suggested);
    EXPECT_EQ(PXR_OK, PXGetMaxCacheSizeSync(cramped.c_str(), &maximum));
    EXPECT_EQ(0, maximum);
    EXPECT_EQ(PXR_OK, PXGetDefaultCacheSizeSync(cramped.c_str(), &suggested));
    EXPECT_EQ(0u, suggested);

    // The proxy keeps its cache and the settings file on a disk of its own,
    // where 5 percent of 2000 MB gives it 100 MB to start with.
    test::FlushPeriod rarely("3600000");  // the proxy leaves the settings file to the library
    const std::string home = mounts_.Mount(2000);
    StartProxy(home);
    ASSERT_EQ(100, LockedSettings()->cacheSizeMB);

    struct Step {
        const char *what;
        const std::string &dir;
        int32_t asked;
        Answer answer;
        bool restarts;
    };
    const Step steps[] = {
        {"500 above the maximum of 300", roomy, 500, {PXR_OK, 300}, true},
        {"500 again, while 300 is in force", roomy, 500, {PXR_OK, 300}, false},
        {"31, too small", roomy, 31, {PXR_CACHE_TOO_SMALL, 0}, false},
        {"1025, too large", roomy, 1025, {PXR_FAILED, 0}, false},
        {"-1, too large taken as unsigned", roomy, -1, {PXR_FAILED, 0}, false},
        {"the size in force", roomy, 300, {PXR_OK, 300}, false},
        {"100 where the maximum is 0", cramped, 100, {PXR_OK, 0}, true},
        {"200 within the maximum", roomy, 200, {PXR_OK, 200}, true},
    };
    int32_t inForce = 100;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        uint32_t before = test::WorkerNow().proxyProcessId;
        test::ClearDebugLog();
        EXPECT_EQ(step.answer, test::SetCacheSize(step.dir, step.asked));
        if (step.answer.result == PXR_OK) inForce = step.answer.value;

        int32_t size = -1;
        EXPECT_EQ(PXR_OK, PXGetCacheSizeSync(&size));
        EXPECT_EQ(inForce, size);
        EXPECT_EQ(inForce, test::StoredCacheSize(home));
        WorkerState worker = test::WorkerNow();
        EXPECT_TRUE(test::ProcessRuns(worker.proxyProcess));
        std::vector<std::string> lines = test::StartLines();
        if (!step.restarts) {
            EXPECT_EQ(before, worker.proxyProcessId);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_NE(before, worker.proxyProcessId);
        ASSERT_EQ(1u, lines.size());
        if (inForce == 0) {
            EXPECT_EQ(std::string::npos, lines[0].find(" -S")) << lines[0];
        } else {
            EXPECT_NE(std::string::npos, lines[0].find(" -S" + std::to_string(inForce) + " ")) << lines[0];
            // The proxy sizes its file by the switch.
            EXPECT_EQ(std::to_string(inForce),
                      test::Status(static_cast<uint16_t>(worker.controlPort))["cache_size_mb"]);
        }
    }
}

// --- a proxy that hangs -------------------------------------------------------

class StoppedProxyTest : public test::CacheJobsTest {
protected:
    void TearDown() override
    {
        for (OsHandle p : stopped_) {
            OsTerminateProcess(p);  // one a failed restart left behind
            test::WaitProcess(p, 10000);
            OsCloseHandle(p);
        }
        g_proxyStopWaitMs = 5000;
        test::CacheJobsTest::TearDown();
    }
    // Stops the running proxy (SIGSTOP): it answers nothing, ignores its
    // exit event and keeps its control port. A handle that sees its end.
    OsHandle Stop()
    {
        uint32_t pid = test::WorkerNow().proxyProcessId;
        OsHandle watch = OsOpenProcess(pid);
        EXPECT_NE(nullptr, watch);
        stopped_.push_back(watch);
        EXPECT_EQ(0, kill(static_cast<pid_t>(pid), SIGSTOP));
        return watch;
    }
    std::vector<OsHandle> stopped_;
};

// A restart for a new size or for a clear ends a stopped proxy, and answers
// for the proxy that took over its port.
TEST_F(StoppedProxyTest, RestartsEndItAndTheNewProxyTakesItsPort)
{
    BecomePrimary();
    g_proxyStopWaitMs = 500;  // how long it is given to exit before it is ended
    const std::string dir = test::NewDir("stopped");
    const uint16_t port = StartProxy(dir);
    const int32_t size = test::NewSizeFor(dir);
    struct Step {
        const char *what;
        std::function<Answer()> restart;
        Answer answer;
        std::string switchText;
    } steps[] = {
        {"a new size",
         [&] { return test::SetCacheSize(dir, size); },
         {PXR_OK, size},
         " -S" + std::to_string(size) + " "},
        {"a clear", [] { return test::ClearCache(); }, {PXR_OK, 0}, " -K "},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const uint32_t old = test::WorkerNow().proxyProcessId;
        OsHandle watch = Stop();
        test::ClearDebugLog();
        EXPECT_EQ(step.answer, step.restart());
        EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(watch, 0)) << "the stopped proxy still runs";
        WorkerState worker = test::WorkerNow();
        EXPECT_NE(old, worker.proxyProcessId);
        EXPECT_TRUE(test::ProcessRuns(worker.proxyProcess));
        std::vector<std::string> lines = test::StartLines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find(step.switchText)) << lines[0];
        EXPECT_EQ(std::to_string(size), test::Status(port)["cache_size_mb"]);
    }
}

// --- the executable's name ---------------------------------------------------

using ProxyExeNameTest = test::StateTest;

// Resolved as the launch resolves it: a relative path from the host's
// current directory (never from the proxy's), through its links.
TEST_F(ProxyExeNameTest, LastPieceOfThePathResolvedFromTheHostsDirectory)
{
    std::string dir = test::NewDir("exe");
    fs::create_directory(test::JoinPath(dir, "bin"));
    fs::create_symlink(RAZOVA_PXPROXY_PATH, test::JoinPath(dir, "Link"));
    fs::create_symlink(test::JoinPath(dir, "Link"), test::JoinPath(dir, "bin/LinkToLink"));
    // The proxy's directory holds a link of the same relative name that
    // leads elsewhere: it must not be the one followed.
    std::string proxyDir = test::NewDir("proxy");
    fs::create_directory(test::JoinPath(proxyDir, "bin"));
    fs::create_symlink("/bin/true", test::JoinPath(proxyDir, "bin/LinkToLink"));
    ASSERT_TRUE(StoreStringSetting(&Worker().proxyDirectory, proxyDir.c_str()));
    struct Case {
        std::string path;
        const char *name;  // null: none
    };
    const Case cases[] = {
        {"/opt/RAZ/PxProxy-Upper", "PxProxy-Upper"},  // not there: as written, case kept
        {test::JoinPath(dir, "Link"), "pxproxy"},     // the process list shows the target
        {test::JoinPath(dir, "bin/LinkToLink"), "pxproxy"},
        {"bin/LinkToLink", "pxproxy"},
        {"./Link", "pxproxy"},
        {"PXPROXY.EXE", "PXPROXY.EXE"},
        {"/opt/raz/", nullptr},
        {"", nullptr},
    };
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(StoreStringSetting(&Worker().proxyExePath, c.path.c_str()));
        char name[OS_PATH_BUFFER] = "unchanged";
        EXPECT_EQ(c.name != nullptr, GetProxyExeName(name));
        if (c.name) {
            EXPECT_STREQ(c.name, name);
        }
    }
    fs::current_path(before);
}

// Another user's program of the proxy's name is not our proxy. Root only:
// it starts a copy of sleep as nobody.
TEST_F(ProxyExeNameTest, AnotherUsersProcessOfTheSameNameDoesNotCount)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    // The other user must reach the program: a private temporary folder
    // (./go test runs the suite in one of mode 0700) would stop its exec, so
    // the copy goes to a folder of its own in /tmp, removed at the end.
    char folder[] = "/tmp/razova-other-user-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() { fs::remove_all(path); }
    } removeFolder{folder};
    const std::string dir = folder;
    fs::permissions(dir, fs::perms::all, fs::perm_options::add);
    const std::string exe = test::JoinPath(dir, "pxproxy-of-another-user-" + std::to_string(getpid()));
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::all, fs::perm_options::add);
    ASSERT_TRUE(StoreStringSetting(&Worker().proxyExePath, exe.c_str()));
    EXPECT_FALSE(IsProxyExeRunning());

    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Only async-signal-safe calls in this copy of a threaded process.
        char *const argv[] = {const_cast<char *>(exe.c_str()), const_cast<char *>("60"), nullptr};
        if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) execv(exe.c_str(), argv);
        const char failed = 1;
        ssize_t ignored = write(ready[1], &failed, 1);
        (void)ignored;
        _exit(127);
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(0, read(ready[0], &byte, 1)) << "the exec did not happen";  // end of file: it did
    close(ready[0]);
    EXPECT_FALSE(IsProxyExeRunning());
    // The same program as ours is found.
    ASSERT_EQ(0, kill(other, SIGKILL));
    ASSERT_EQ(other, waitpid(other, nullptr, 0));
    OsHandle mine = OsCreateProcess(exe.c_str(), "60", nullptr, nullptr);
    ASSERT_NE(nullptr, mine);
    EXPECT_TRUE(test::Eventually([] { return IsProxyExeRunning(); }));
    OsTerminateProcess(mine);
    test::WaitProcess(mine, 10000);
    OsCloseHandle(mine);
}

TEST_F(ProxyExeNameTest, ALinkToARunningProgramFindsItUnderItsOwnName)
{
    char self[OS_PATH_BUFFER];
    ASSERT_TRUE(OsGetExecutablePath(self, sizeof self));
    std::string link = test::JoinPath(test::NewDir("exe"), "named-otherwise");
    fs::create_symlink(self, link);
    ASSERT_TRUE(StoreStringSetting(&Worker().proxyExePath, link.c_str()));
    EXPECT_TRUE(IsProxyExeRunning());
}

}  // namespace
