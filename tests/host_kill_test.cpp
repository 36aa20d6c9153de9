// Host processes killed at the worst moments: while holding the machine-wide
// queue lock or the single-instance mutex. The other hosts carry on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/exports.h"
#include "state_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_completions{0};
void RAZOVA_CALL CountCompletion(int32_t, int32_t) { ++g_completions; }

// This host serves an asynchronous and a synchronous export.
void ExpectServed(const char *when)
{
    SCOPED_TRACE(when);
    int before = g_completions.load();
    ASSERT_EQ(PXR_OK, PXShutdown(CountCompletion));
    int32_t size = -1;
    EXPECT_EQ(PXR_OK, PXGetMaxCacheSizeSync(test::ScratchDir().c_str(), &size));
    EXPECT_GE(size, 0);
    // The queue is first in, first out: the shutdown's callback came first.
    EXPECT_EQ(before + 1, g_completions.load());
}

// The helpers are those of the worker and lifecycle tests: "queue-lock-holder"
// takes "JobQueueMutex", "primary-holder" initialises as the primary
// instance (taking "Sarvendo"); each says so through its first event.
TEST(HostKill, AnotherHostCarriesOnWhenAHolderIsKilled)
{
    for (const char *helper : {"queue-lock-holder", "primary-holder"}) {
        SCOPED_TRACE(helper);
        const std::string readyName = std::string("test-kill-ready-") + helper;
        const std::string releaseName = std::string("test-kill-release-") + helper;
        OsHandle ready = OsCreateEvent(true, false, readyName.c_str());
        OsHandle release = OsCreateEvent(true, false, releaseName.c_str());
        ASSERT_EQ(PXR_OK, PXInitialize(0));
        ExpectServed("before the holder");

        OsHandle holder = test::StartHelper(helper, {readyName, releaseName});
        ASSERT_NE(nullptr, holder);
        ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(ready, 20000));
        ASSERT_TRUE(OsTerminateProcess(holder));
        ASSERT_TRUE(test::WaitProcess(holder, 20000));

        ExpectServed("after the holder was killed");
        PXUninitialize();
        // What the dead host held is free for the next primary instance.
        ASSERT_EQ(PXR_OK, PXInitialize(1));
        EXPECT_NE(nullptr, test::Lifecycle().instanceMutex);
        ExpectServed("as the new primary");
        PXUninitialize();
        OsCloseHandle(holder);
        OsCloseHandle(ready);
        OsCloseHandle(release);
    }
}

// Makes its scratch folder, says so, and waits to be killed.
int ScratchHolder(const std::vector<std::string> &args)
{
    test::NewDir("held");
    OsHandle ready = OsCreateEvent(true, false, args[0].c_str());
    OsSetEvent(ready);
    OsHandle never = OsCreateEvent(true, false, nullptr);
    OsWaitForSingleObject(never, OS_INFINITE);
    return 0;
}
test::HelperRegistration g_scratchHolder("scratch-holder", ScratchHolder);

// The pieces of folder names below `dir` that hold "-<pid>-".
std::vector<std::string> FoldersOf(const fs::path &dir, uint32_t pid)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find("-" + std::to_string(pid) + "-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// A helper killed by its test cannot clean up after itself: its folder is
// in the test's own, which goes when the test process ends.
TEST(HostKill, KilledHelperLeavesNothingInTheTempFolder)
{
    OsHandle ready = OsCreateEvent(true, false, "test-scratch-ready");
    uint32_t pid = 0;
    OsHandle holder = test::StartHelper("scratch-holder", {"test-scratch-ready"}, &pid);
    ASSERT_NE(nullptr, holder);
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(ready, 20000));
    ASSERT_TRUE(OsTerminateProcess(holder));
    ASSERT_TRUE(test::WaitProcess(holder, 20000));

    EXPECT_EQ(std::vector<std::string>{}, FoldersOf(fs::temp_directory_path(), pid));
    const char *ours = std::getenv("RAZOVA_TEST_PROCESS_DIR");
    ASSERT_NE(nullptr, ours);
    EXPECT_EQ(1u, FoldersOf(ours, pid).size()) << "the helper's folder is not in ours";
    OsCloseHandle(holder);
    OsCloseHandle(ready);
}

}  // namespace
