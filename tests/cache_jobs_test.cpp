// Clearing the cache: the wipe of "cache.db", the restart with the clear
// switch, the request another instance sends the primary one; and the
// restarts a new cache size makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "cache/cache_jobs.h"
#include "cache_jobs_support.h"
#include "proxy_support.h"

namespace fs = std::filesystem;

namespace {

using test::Answer;
using test::MiB;

const Answer OK{PXR_OK, 0};
const Answer FAILED{PXR_FAILED, 0};

std::string CachePath(const std::string &dir) { return test::JoinPath(dir, "cache.db"); }

// --- the wipe --------------------------------------------------------------

TEST(WipeCacheFile, ZeroesOneMiBPerStartedHundredMBFromTheStart)
{
    struct Case {
        const char *what;
        uint64_t size;
        uint64_t head;    // bytes of 'Z' before the wipe
        uint64_t zeroed;  // bytes of zeros after it
    };
    const Case cases[] = {
        {"50 MB: 2 blocks", 50 * MiB, 3 * MiB, 1 * MiB},
        {"just below 100 MB", 100 * MiB - 1, 3 * MiB, 1 * MiB},
        {"100 MB: 4 blocks", 100 * MiB, 3 * MiB, 2 * MiB},
        {"150 MB: 4 blocks", 150 * MiB, 3 * MiB, 2 * MiB},
        {"100 KB: grows to 1 MiB of zeros", 100 * 1024, 100 * 1024, 1 * MiB},
        {"empty: grows to 1 MiB of zeros", 0, 0, 1 * MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = test::NewDir("wipe");
        test::MakeFile(CachePath(dir), c.size, c.head);
        EXPECT_EQ(0, WipeCacheFile(dir.c_str()));
        // Never cut: the file keeps its length, or grows to the zeroed span.
        EXPECT_EQ(std::max(c.size, c.zeroed), test::FileSize(CachePath(dir)));
        std::string head = test::ReadHead(CachePath(dir), std::max(c.head, c.zeroed));
        std::string expected =
            std::string(c.zeroed, '\0') + std::string(c.head > c.zeroed ? c.head - c.zeroed : 0, 'Z');
        EXPECT_TRUE(head == expected) << "the head after the wipe is not " << c.zeroed
                                      << " zeros and then the old bytes";
        if (c.size > c.zeroed) {
            EXPECT_EQ("Z", test::ReadAt(CachePath(dir), c.size - 1, 1));
        }
    }
}

TEST(WipeCacheFile, OnlyAMissingFileCountsAsCleared)
{
    std::string dir = test::NewDir("wipe");
    EXPECT_EQ(0, WipeCacheFile(dir.c_str()));
    EXPECT_EQ(UINT64_MAX, test::FileSize(CachePath(dir))) << "the wipe made a file";

    EXPECT_EQ(1, WipeCacheFile(nullptr));
    EXPECT_EQ(1, WipeCacheFile(""));
    EXPECT_EQ(1, WipeCacheFile(test::JoinPath(dir, "absent").c_str()));

    // Held by another open, even one that shares reading, as a running
    // proxy holds it: nothing is written.
    test::MakeFile(CachePath(dir), 2 * MiB, 2 * MiB);
    OsHandle held = OsCreateFile(CachePath(dir).c_str(), OS_GENERIC_READ, OS_FILE_SHARE_READ, OS_OPEN_EXISTING, 0);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(1, WipeCacheFile(dir.c_str()));
    OsCloseHandle(held);
    EXPECT_EQ(std::string(2 * MiB, 'Z'), test::ReadHead(CachePath(dir), 2 * MiB));

    // Any other refusal to open it is a failure too.
    OsInjectFault(OS_FAULT_CREATE_FILE, 0, OS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(1, WipeCacheFile(dir.c_str()));
    OsClearFaults();
    EXPECT_EQ(0, WipeCacheFile(dir.c_str()));
    EXPECT_EQ(std::string(MiB, '\0'), test::ReadHead(CachePath(dir), MiB));
}

// --- the clear job -----------------------------------------------------------

using CacheClearTest = test::CacheJobsTest;

// A wipe whose zeros may not be on the disk, and a "cache.db" that is a
// link (to a file, or to nothing), are no clear: the host hears PXR_FAILED
// and whatever a link points at keeps its bytes.
TEST_F(CacheClearTest, WipeThatIsNotTheCachesOrNotOnDiskAnswersFailed)
{
    std::string dir = test::NewDir("cache");
    ASSERT_EQ(PXR_OK, PXInitSync("", test::JoinPath(dir, "absent-proxy.exe").c_str(), dir.c_str()));
    test::MakeFile(CachePath(dir), 2 * MiB, 2 * MiB);
    OsInjectFault(OS_FAULT_FLUSH_FILE, 0, OS_ERROR_GEN_FAILURE);
    EXPECT_EQ(FAILED, test::ClearCache()) << "the flush failed";
    OsClearFaults();
    EXPECT_EQ(OK, test::ClearCache());

    std::string target = test::JoinPath(test::NewDir("elsewhere"), "precious");
    test::MakeFile(target, 2 * MiB, 2 * MiB);
    ASSERT_TRUE(fs::remove(CachePath(dir)));
    std::error_code ec;
    fs::create_symlink(target, CachePath(dir), ec);
    if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
    EXPECT_EQ(FAILED, test::ClearCache()) << "a link to a file";
    EXPECT_TRUE(std::string(2 * MiB, 'Z') == test::ReadHead(target, 2 * MiB)) << "the link's target was written";
    EXPECT_EQ(2 * MiB, test::FileSize(target));
    ASSERT_TRUE(fs::remove(target));
    EXPECT_EQ(FAILED, test::ClearCache()) << "a link to nothing";
    EXPECT_FALSE(fs::exists(target)) << "the wipe made the link's target";
    EXPECT_TRUE(fs::is_symlink(CachePath(dir)));
}

// With no proxy of its own running, either instance wipes the file itself.
TEST_F(CacheClearTest, WithoutAProxyEitherInstanceWipesTheFile)
{
    for (int32_t primary : {1, 0}) {
        SCOPED_TRACE(primary ? "primary" : "not primary");
        if (primary) BecomePrimary();
        else {
            PXUninitialize();
            test::ResetLibraryState();
            ASSERT_EQ(PXR_OK, PXInitialize(0));
        }
        // No directory known yet.
        EXPECT_EQ(FAILED, test::ClearCache());

        std::string dir = test::NewDir("cache");
        // An executable nothing runs under, so that the other instance does
        // not find a proxy either.
        std::string exe = test::JoinPath(dir, "absent-proxy.exe");
        ASSERT_EQ(PXR_OK, PXInitSync("", exe.c_str(), dir.c_str()));
        EXPECT_EQ(OK, test::ClearCache());
        EXPECT_EQ(UINT64_MAX, test::FileSize(CachePath(dir))) << "the clear made a file";

        test::MakeFile(CachePath(dir), 2 * MiB, 2 * MiB);
        EXPECT_EQ(OK, test::ClearCache());
        EXPECT_EQ(std::string(MiB, '\0') + std::string(MiB, 'Z'), test::ReadHead(CachePath(dir), 2 * MiB));
        EXPECT_EQ(0, test::WorkerNow().clearCacheOnStart);
        EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(test::Lifecycle().clearCacheEvent, 0));

        // A directory that is not there cannot be cleared.
        std::string gone = test::JoinPath(dir, "gone");
        EXPECT_EQ(PXR_FAILED, PXInitSync("", exe.c_str(), gone.c_str()));
        EXPECT_STREQ(gone.c_str(), test::WorkerNow().proxyDirectory);
        EXPECT_EQ(FAILED, test::ClearCache());
        EXPECT_EQ(0, test::WorkerNow().clearCacheOnStart);
    }
}

// The clear replaced the proxy `first` with one started with the clear switch.
void ExpectRestartedWithTheClearSwitch(uint32_t first)
{
    WorkerState worker = test::WorkerNow();
    EXPECT_NE(first, worker.proxyProcessId);
    EXPECT_TRUE(test::ProcessRuns(worker.proxyProcess));
    EXPECT_EQ(0, worker.clearCacheOnStart);
    EXPECT_FALSE(test::EventExists(first)) << "the old proxy still runs";
    std::vector<std::string> lines = test::StartLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" -K ")) << lines[0];
}

// Restarts for a clear and for a size change, while the proxy is watched as
// the health monitor watches it: no restart of ours looks like its end.
TEST_F(CacheClearTest, PrimaryRestartsItsProxyWithTheClearSwitchAndTheNewSize)
{
    BecomePrimary();
    std::string dir = test::NewDir("proxy");
    StartProxy(dir);
    ASSERT_TRUE(test::OnWorker([] { Worker().monitorTimer = OsCreateWaitableTimer(); }));
    uint32_t first = test::WorkerNow().proxyProcessId;
    test::ClearDebugLog();

    EXPECT_EQ(OK, test::ClearCache());
    ExpectRestartedWithTheClearSwitch(first);

    int32_t size = test::NewSizeFor(dir);
    WorkerState worker = test::WorkerNow();
    uint32_t second = worker.proxyProcessId;
    EXPECT_EQ((Answer{PXR_OK, size}), test::SetCacheSize(dir, size));
    worker = test::WorkerNow();
    EXPECT_NE(second, worker.proxyProcessId);
    EXPECT_TRUE(test::ProcessRuns(worker.proxyProcess));
    std::vector<std::string> lines = test::StartLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find(" -S" + std::to_string(size) + " ")) << lines[1];
    EXPECT_EQ(std::string::npos, lines[1].find(" -K")) << lines[1];
    EXPECT_EQ(size, test::StoredCacheSize(dir));

    int32_t inForce = 0;
    EXPECT_EQ(PXR_OK, PXGetCacheSizeSync(&inForce));
    EXPECT_EQ(size, inForce);
    for (const std::string &text : test::DebugLogTexts()) EXPECT_NE("PX Crashed!\n", text);
}

// A host that is not the primary one restarts the proxy it runs itself
// with the clear switch, as the primary one does.
TEST_F(CacheClearTest, NonPrimaryHostRestartsTheProxyItRuns)
{
    std::string dir = test::NewDir("proxy");
    StartProxy(dir);
    uint32_t first = test::WorkerNow().proxyProcessId;
    test::ClearDebugLog();
    EXPECT_EQ(OK, test::ClearCache());
    ExpectRestartedWithTheClearSwitch(first);
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(g_state.lifecycle.clearCacheEvent, 0));
}

// With neither a proxy of its own nor a primary host to ask, a host wipes
// the file, whatever other proxy runs.
TEST_F(CacheClearTest, WithoutAPrimaryHostTheWipeRunsWhateverProxyRuns)
{
    test::Proxy other;  // of the same executable, elsewhere
    ASSERT_TRUE(test::Start(&other, test::NewDir("other")));
    std::string dir = test::NewDir("proxy");
    ASSERT_EQ(PXR_OK, PXInitSync("", RAZOVA_PXPROXY_PATH, dir.c_str()));
    ASSERT_TRUE(test::OnWorker([] { EXPECT_TRUE(IsProxyExeRunning()); }));
    test::MakeFile(CachePath(dir), 2 * MiB, 2 * MiB);
    EXPECT_EQ(OK, test::ClearCache());
    EXPECT_TRUE(std::string(MiB, '\0') + std::string(MiB, 'Z') == test::ReadHead(CachePath(dir), 2 * MiB))
        << "the head was not wiped";
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(g_state.lifecycle.clearCacheEvent, 0));
    EXPECT_TRUE(test::Stop(&other));
}

// A restart fails when no process could be made, and as well when the one
// made never came up (a program that is no proxy ends without listening).
TEST_F(CacheClearTest, FailedRestartsKeepTheClearPendingAndTheNewSize)
{
    BecomePrimary();
    std::string dir = test::NewDir("proxy");
    uint16_t port = StartProxy(dir);
    for (const std::string &bad : {test::JoinPath(dir, "no-such-proxy"), std::string(RAZOVA_PXHOST_PATH)}) {
        SCOPED_TRACE(bad);
        // A startup while the proxy runs only stores its texts, the path among them.
        EXPECT_EQ(PXR_OK, test::StartupWith(bad, dir).result);
        test::ClearDebugLog();
        EXPECT_EQ(FAILED, test::ClearCache());
        EXPECT_TRUE(test::WaitForDebugLog("ProcessPXCacheClear: Could not restartPX\n"));
        EXPECT_EQ(1, test::WorkerNow().clearCacheOnStart);
        EXPECT_FALSE(test::EventExists(test::WorkerNow().proxyProcessId)) << "a proxy came up";

        // The next start that succeeds still clears.
        ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
        std::vector<std::string> lines = test::StartLines();
        ASSERT_EQ(2u, lines.size());
        EXPECT_NE(std::string::npos, lines[1].find(" -K ")) << lines[1];
        EXPECT_EQ(0, test::WorkerNow().clearCacheOnStart);

        // A new size whose restart fails is kept.
        EXPECT_EQ(PXR_OK, test::StartupWith(bad, dir).result);
        int32_t size = test::NewSizeFor(dir);
        EXPECT_EQ(FAILED, test::SetCacheSize(dir, size));
        EXPECT_EQ(size, LockedSettings()->cacheSizeMB);
        EXPECT_EQ(size, test::StoredCacheSize(dir));
        ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
    }
}

// A proxy the library does not know of (another instance's, or one that a
// stop gave up on) holds the file: the wipe must not claim to have cleared it.
TEST_F(CacheClearTest, CacheOfAProxyUnknownToTheLibraryIsNotClaimedCleared)
{
    BecomePrimary();
    test::FlushPeriod rarely("3600000");  // the proxies leave the settings file to the library
    test::FakeParent parent;
    ASSERT_NE(0, parent.port);
    const std::string switches = " -S2 -P\"127.0.0.1\" -D" + std::to_string(parent.port);
    const std::string url = "http://127.0.0.9/page";  // loopback: the parent answers for it
    std::string dir = test::NewDir("proxy");

    test::Proxy other;
    ASSERT_TRUE(test::Start(&other, dir, switches));
    test::Get(other.port, url);
    ASSERT_EQ("1", test::Status(other.port)["cache_entries"]);
    ASSERT_EQ(PXR_OK, PXInitSync("", RAZOVA_PXPROXY_PATH, dir.c_str()));
    std::string before = test::ReadHead(CachePath(dir), MiB);
    ASSERT_EQ(MiB, before.size());

    EXPECT_EQ(FAILED, test::ClearCache());
    EXPECT_TRUE(before == test::ReadHead(CachePath(dir), MiB)) << "the head was written under the running proxy";
    EXPECT_EQ("1", test::Status(other.port)["cache_entries"]);

    // Once it has ended, the wipe empties the cache for the next proxy.
    ASSERT_TRUE(test::Stop(&other));
    EXPECT_EQ(OK, test::ClearCache());
    test::Proxy next;
    ASSERT_TRUE(test::Start(&next, dir, switches));
    EXPECT_EQ("0", test::Status(next.port)["cache_entries"]);
    int served = parent.served.load();
    EXPECT_EQ(std::string::npos, test::Get(next.port, url).find("X-Cache: HIT"));
    EXPECT_EQ(served + 1, parent.served.load());
    EXPECT_TRUE(test::Stop(&next));
}

// --- between two instances ---------------------------------------------------

// Another instance (not primary) with the proxy's paths asks to clear the
// cache and writes its answer, "<result> <value>", to args[2].
int ClearFromAnotherInstance(const std::vector<std::string> &args)
{
    if (PXInitialize(0) != PXR_OK) return 1;
    Answer answer{-3, -3};
    if (PXInitSync("", args[0].c_str(), args[1].c_str()) == PXR_OK) answer = test::ClearCache();
    PXUninitialize();
    std::ofstream(args[2]) << answer.result << " " << answer.value;
    return 0;
}
test::HelperRegistration g_clearFromAnother("cache-clear-from-another-instance", ClearFromAnotherInstance);

TEST_F(CacheClearTest, AnotherInstanceHasThePrimaryRestartItsProxyWithTheClearSwitch)
{
    BecomePrimary();
    std::string dir = test::NewDir("proxy");
    StartProxy(dir);
    uint32_t first = test::WorkerNow().proxyProcessId;
    test::ClearDebugLog();

    std::string out = test::JoinPath(test::NewDir("answer"), "answer.txt");
    OsHandle other = test::StartHelper("cache-clear-from-another-instance", {RAZOVA_PXPROXY_PATH, dir, out});
    ASSERT_NE(nullptr, other);
    ASSERT_TRUE(test::WaitProcess(other, 60000));
    OsCloseHandle(other);
    std::string answer;
    ASSERT_TRUE(test::ReadFileBytes(out, &answer));
    // Told at once; the wipe it would have tried fails under the running proxy.
    EXPECT_EQ("0 0", answer);

    ASSERT_TRUE(test::Eventually([&] { return test::WorkerNow().proxyProcessId != first; }, 30000));
    WorkerState worker = test::WorkerNow();
    EXPECT_TRUE(test::ProcessRuns(worker.proxyProcess));
    EXPECT_EQ(0, worker.clearCacheOnStart);
    std::vector<std::string> lines = test::StartLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" -K ")) << lines[0];
    // The request was taken once: the event reset, one job queued.
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(test::Lifecycle().clearCacheEvent, 0));
    std::vector<std::string> log = test::DebugLogTexts();
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "ProcessQueue: PXCLEARCACHE \n"));
}

// --- finding the proxy in the process list -----------------------------------

using ProxyExeTest = test::StateTest;

// A process counts when its executable's file name is the proxy's, not
// when the name merely contains it; case counts on POSIX only.
TEST_F(ProxyExeTest, RunningWhenAProcessCarriesTheExecutablesName)
{
    EXPECT_FALSE(IsProxyExeRunning()) << "no path set";
    char self[OS_PATH_BUFFER];
    ASSERT_TRUE(OsGetExecutablePath(self, sizeof self));
    const std::string name = std::filesystem::path(self).filename().string();
    std::string upper = name;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string dir = test::ScratchDir();
#ifdef _WIN32
    const bool caseCounts = false;
#else
    const bool caseCounts = true;
#endif
    struct Case {
        std::string path;
        bool running;
    } cases[] = {
        {self, true},                                  // this test's own executable
        {test::JoinPath(dir, name), true},             // the name decides, not the folder
        {test::JoinPath(dir, name.substr(1)), false},  // a part of a running one's name
        {test::JoinPath(dir, upper), !caseCounts},
        {test::JoinPath(dir, "absent-" + std::to_string(OsGetCurrentProcessId()) + ".exe"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(StoreStringSetting(&Worker().proxyExePath, c.path.c_str()));
        EXPECT_EQ(c.running, IsProxyExeRunning());
    }
}

}  // namespace
