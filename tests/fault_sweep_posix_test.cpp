// Every failure point of the library's main operations, walked below the
// backend: the n-th routed system call fails, for n = 0, 1, ... until the
// operation gets past all of its calls. Each failure must give one of the
// operation's documented results, leave no descriptor and no file behind,
// and leave the library working once the faults stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cache/cache_jobs.h"
#include "cache/cache_policy.h"
#include "cache_jobs_support.h"
#include "descriptors.h"
#include "platform/posix/syscalls.h"
#include "stats/settings_file.h"

namespace fs = std::filesystem;

namespace {

// What an operation may leave behind: descriptors and directory entries.
struct Leftovers {
    int descriptors;
    std::set<std::string> files;
    bool operator==(const Leftovers &) const = default;
};

std::string RuntimeDir() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/razova"; }

Leftovers Snapshot(const std::vector<std::string> &dirs)
{
    Leftovers now{test::OpenDescriptors(), {}};
    for (const std::string &dir : dirs) {
        std::error_code ec;
        for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) now.files.insert(e.path().string());
    }
    return now;
}

std::string Describe(const Leftovers &l)
{
    std::string text = std::to_string(l.descriptors) + " descriptors (";
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc/self/fd", ec))
        text += fs::read_symlink(e.path(), ec).string() + " ";
    text += ");";
    for (const std::string &f : l.files) text += " " + f;
    return text;
}

// One run of an operation with its n-th routed call failing.
struct Outcome {
    int32_t result = -2;
    bool failed = false;  // the fault was reached
    PosixCall which = POSIX_ANY_CALL;
};

// Arms the fault, runs, and disarms; for operations whose every call is
// the library's.
Outcome FailNth(uint64_t n, const std::function<int32_t()> &run)
{
    PosixFailCall(POSIX_ANY_CALL, n, 0);
    Outcome outcome;
    outcome.result = run();
    outcome.failed = PosixCallFaultFired(&outcome.which);
    PosixClearCallFaults();
    return outcome;
}

// Runs attempt(n) for n = 0, 1, ... and hands each outcome to judge, with
// the faults off again. Answers the number of failure points: the first n
// that the operation got past without reaching.
uint64_t Sweep(const char *what, const std::function<Outcome(uint64_t n)> &attempt,
               const std::function<void(int32_t result, bool failed)> &judge)
{
    const uint64_t limit = 5000;  // far above any operation's calls
    for (uint64_t n = 0; n < limit; ++n) {
        Outcome outcome = attempt(n);
        SCOPED_TRACE(std::string(what) + ": call " + std::to_string(n) + " (" +
                     (outcome.failed ? PosixCallName(outcome.which) : "none") + ") failed, result " +
                     std::to_string(outcome.result));
        if (std::getenv("RAZOVA_SWEEP_TRACE"))  // which call gave which result, for a look by hand
            std::printf("%s: call %llu %s -> %d\n", what, static_cast<unsigned long long>(n),
                        outcome.failed ? PosixCallName(outcome.which) : "none", outcome.result);
        judge(outcome.result, outcome.failed);
        if (::testing::Test::HasFatalFailure()) return n;
        if (!outcome.failed) {
            std::printf("failure points swept: %s: %llu\n", what, static_cast<unsigned long long>(n));
            ::testing::Test::RecordProperty(what, static_cast<int>(n));
            return n;
        }
    }
    ADD_FAILURE() << what << ": still failing after " << limit << " calls";
    return limit;
}

// What every run is held to: one of the documented results, success when
// the fault was not reached, and nothing left in dirs that was not there.
void ExpectDocumentedAndClean(int32_t result, bool failed, std::initializer_list<int32_t> allowed,
                              const Leftovers &before, const std::vector<std::string> &dirs)
{
    bool documented = false;
    for (int32_t a : allowed) documented = documented || result == a;
    EXPECT_TRUE(documented);
    EXPECT_TRUE(failed || result == *allowed.begin()) << "no fault, yet no success";
    Leftovers after = Snapshot(dirs);
    EXPECT_EQ(before, after) << "before: " << Describe(before) << "\nafter: " << Describe(after);
}

class FaultSweep : public test::CacheJobsTest {
protected:
    // The worker makes its wait set's descriptor at its first wait: two
    // visits in a row have seen it wait at least once, so that the first
    // snapshot of a sweep already holds it.
    void SetUp() override
    {
        test::CacheJobsTest::SetUp();
        ASSERT_TRUE(test::OnWorker([] {}));
        ASSERT_TRUE(test::OnWorker([] {}));
    }

    void TearDown() override
    {
        PosixClearCallFaults();
        test::CacheJobsTest::TearDown();
    }

    std::string dir = test::NewDir("proxy");
};

TEST_F(FaultSweep, Initialize)
{
    PXUninitialize();
    for (int32_t isPrimary : {0, 1}) {
        Leftovers before = Snapshot({RuntimeDir()});
        uint64_t points = Sweep(
            isPrimary ? "PXInitialize (primary)" : "PXInitialize",
            [&](uint64_t n) { return FailNth(n, [&] { return PXInitialize(isPrimary); }); },
            [&](int32_t result, bool failed) {
                if (result == PXR_OK) PXUninitialize();
                EXPECT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
                ExpectDocumentedAndClean(result, failed, {PXR_OK, PXR_FAILED}, before, {RuntimeDir()});
                ASSERT_EQ(PXR_OK, PXInitialize(isPrimary));
                PXUninitialize();
            });
        EXPECT_GT(points, 10u);
    }
    ASSERT_EQ(PXR_OK, PXInitialize(0));
}

TEST_F(FaultSweep, StartupSync)
{
    const uint16_t firstPort = test::FreePort();  // each lease holds a descriptor
    auto startup = [&] {
        uint16_t port = firstPort;
        return PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port);
    };
    auto shutdown = [] { return test::Await([](PXCompletionCallback done) { return PXShutdown(done); }).result; };
    // The proxy's own files (settings, cache) are there from a first run.
    ASSERT_EQ(PXR_OK, startup());
    ASSERT_EQ(PXR_OK, shutdown());
    Leftovers before = Snapshot({RuntimeDir(), dir});
    uint64_t points = Sweep(
        "PXStartupSync", [&](uint64_t n) { return FailNth(n, startup); },
        [&](int32_t result, bool failed) {
            // Success means a proxy runs.
            EXPECT_TRUE(result != PXR_OK || test::ProcessRuns(test::WorkerNow().proxyProcess));
            EXPECT_EQ(PXR_OK, shutdown());
            ExpectDocumentedAndClean(result, failed, {PXR_OK, PXR_FAILED, PXR_NO_PORT, PXR_DISK_TOO_SMALL}, before,
                                     {RuntimeDir(), dir});
            ASSERT_EQ(PXR_OK, startup());
            ASSERT_EQ(PXR_OK, shutdown());
        });
    EXPECT_GT(points, 10u);
}

// The screen-name job saves the counts and loads the settings: at no
// failure point are the in-memory counts brought back to the file's older
// ones, nor is the record left with some fields new and some old; the job
// answers PXR_OK only when the counts are in the file.
TEST_F(FaultSweep, ConfigureJob)
{
    StartProxy(dir);
    OsHandle proxy = test::WorkerNow().proxyProcess;
    const std::string path = test::JoinPath(dir, SETTINGS_FILE_NAME);
    auto setName = [&](const std::string &name) {
        return test::Await([&](PXCompletionCallback done) { return PXSetScreenName(done, name.c_str()); }).result;
    };
    // The worker keeps the socket of its owner checks from the first one
    // on: made before the snapshot, so that only what a failure leaves shows.
    ASSERT_EQ(setName("warm-up"), PXR_OK);
    Leftovers before = Snapshot({RuntimeDir(), dir});
    int round = 0;
    int32_t restarts = 0, misses = 0;
    std::string headBefore;
    // The fields the library writes (all but the proxy's counters).
    auto head = [&] {
        std::string bytes;
        EXPECT_TRUE(test::ReadFileBytes(path, &bytes));
        return bytes.substr(0, STATS_COUNTERS_OFFSET);
    };
    uint64_t points = Sweep(
        "configure job (PXSetScreenName)",
        [&](uint64_t n) {
            // Counts newer in memory than in the file, as between two saves.
            ++round;
            restarts = 100 + round;
            misses = 200 + round;
            EXPECT_TRUE(test::OnWorker([&] {
                Worker().restartCount = restarts;
                Worker().heartbeatFailureCount = misses;
            }));
            headBefore = head();
            // Armed in the export's call, after the test's own event is made.
            std::string name = "someone-" + std::to_string(round);
            Outcome outcome;
            outcome.result = test::Await([&](PXCompletionCallback done) {
                                 PosixFailCall(POSIX_ANY_CALL, n, 0);
                                 return PXSetScreenName(done, name.c_str());
                             }).result;
            outcome.failed = PosixCallFaultFired(&outcome.which);
            PosixClearCallFaults();
            return outcome;
        },
        [&](int32_t result, bool failed) {
            ExpectDocumentedAndClean(result, failed, {PXR_OK, PXR_FAILED, PXR_SOCKET, PXR_BAD_RESPONSE, PXR_TIMEOUT},
                                     before, {RuntimeDir(), dir});
            WorkerState now = test::WorkerNow();
            EXPECT_EQ(restarts, now.restartCount) << "the counts went back";
            EXPECT_EQ(misses, now.heartbeatFailureCount) << "the counts went back";
            std::string saved = headBefore;
            PutLittle(reinterpret_cast<uint8_t *>(saved.data()) + 20, 4, static_cast<uint32_t>(restarts));
            PutLittle(reinterpret_cast<uint8_t *>(saved.data()) + 24, 4, static_cast<uint32_t>(misses));
            std::string after = head();
            EXPECT_TRUE(after == headBefore || after == saved) << "the record was half written";
            EXPECT_TRUE(result != PXR_OK || after == saved) << "answered PXR_OK, yet the counts are not in the file";
            // The same proxy serves the next request.
            EXPECT_EQ(PXR_OK, setName("again-" + std::to_string(round)));
            EXPECT_EQ(proxy, test::WorkerNow().proxyProcess);
        });
    EXPECT_GT(points, 3u);
}

// Each operation on the settings file at every failure point: failed, it
// leaves the record and the in-memory values as they were; done, it has
// done all of its work.
TEST_F(FaultSweep, SettingsFileOperations)
{
    ASSERT_EQ(PXR_OK, PXInitSync("", RAZOVA_PXPROXY_PATH, dir.c_str()));
    const std::string path = test::JoinPath(dir, SETTINGS_FILE_NAME);
    const std::string tail(20, '\x5c');  // beyond the record: always kept
    // Flags 0x0A and 0x20, 45 minutes, reset flag 0, counts 7 and 3, 300 MB,
    // collection type 0.
    StatsRecord stored{0x0A, 0x20, 45, 0, 7, 3, 300, 0, {}};
    for (int k = 0; k < STATS_COUNTER_COUNT; ++k) stored.counters[k] = 1000 + k;
    auto bytesOf = [&](const StatsRecord &record) {
        uint8_t bytes[STATS_RECORD_BYTES];
        EncodeStatsRecord(record, bytes);
        return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes) + tail;
    };
    struct Memory {
        int32_t flags1, minutes, restarts, misses;
        bool operator==(const Memory &) const = default;
    };
    const Memory kept{0x0E, 30, 5, 4}, loaded{0x0A, 45, 7, 3};
    StatsRecord updated = stored, saved = stored;
    updated.statDumpMinutes = 7;
    saved.restartCount = 5;
    saved.heartbeatFailureCount = 4;
    saved.cacheSizeMB = 513;

    struct Operation {
        const char *what;
        std::function<int32_t()> run;  // on the worker; PXR_OK or PXR_FAILED
        StatsRecord done;              // the record once it succeeded
        Memory memoryDone;
    };
    const Operation operations[] = {
        {"settings file: update a setting", [] { return UpdateSettingInFile(SETTING_STAT_DUMP_MINUTES, 7); }, updated,
         kept},
        {"settings file: save the counters", [] { return SaveCountersToFile() == RECORD_OK ? PXR_OK : PXR_FAILED; },
         saved, kept},
        {"settings file: load the settings", [] { return LoadSettingsFromFile(); }, stored, loaded},
        {"settings file: read the record",
         [] {
             StatsRecord record{};
             return ReadStatsFromFile(&record) ? PXR_OK : PXR_FAILED;
         },
         stored, kept},
    };
    auto memoryNow = [] {
        Memory m{};
        EXPECT_TRUE(test::OnWorker([&] {
            LockedSettings settings;
            m = {settings->statFlags1, settings->statDumpMinutes, Worker().restartCount,
                 Worker().heartbeatFailureCount};
        }));
        return m;
    };
    ASSERT_TRUE(test::WriteFileBytes(path, bytesOf(stored)));
    Leftovers before = Snapshot({RuntimeDir(), dir});
    for (const Operation &operation : operations) {
        PosixCall which = POSIX_ANY_CALL;
        uint64_t points = Sweep(
            operation.what,
            [&](uint64_t n) {
                EXPECT_TRUE(test::WriteFileBytes(path, bytesOf(stored)));
                Outcome outcome;
                EXPECT_TRUE(test::OnWorker([&] {
                    LockedSettings settings;
                    settings->statFlags1 = kept.flags1;
                    settings->statDumpMinutes = kept.minutes;
                    settings->statCollectionType = 0;
                    settings->cacheSizeMB = 513;
                    Worker().dumpFreqSetByHost = 0;
                    Worker().restartCount = kept.restarts;
                    Worker().heartbeatFailureCount = kept.misses;
                }));
                // Armed on the worker, around the operation alone.
                EXPECT_TRUE(test::OnWorker([&] { outcome = FailNth(n, operation.run); }));
                which = outcome.which;
                return outcome;
            },
            [&](int32_t result, bool failed) {
                ExpectDocumentedAndClean(result, failed, {PXR_OK, PXR_FAILED}, before, {RuntimeDir(), dir});
                std::string file;
                EXPECT_TRUE(test::ReadFileBytes(path, &file));
                EXPECT_EQ(result == PXR_OK ? bytesOf(operation.done) : bytesOf(stored), file)
                    << "the record was replaced or half written";
                // A load that is done fails still when its timer cannot be armed.
                bool loadDone = result == PXR_OK || (failed && which == PosixCall::TimerfdSettime);
                EXPECT_EQ(loadDone ? operation.memoryDone : kept, memoryNow())
                    << "memory changed for a failed operation";
            });
        EXPECT_GT(points, 2u);
    }
}

TEST_F(FaultSweep, CacheWipe)
{
    std::string cache = test::JoinPath(dir, CACHE_FILE_NAME);
    const uint64_t head = test::MiB;
    test::MakeFile(cache, 3 * test::MiB, head);
    Leftovers before = Snapshot({RuntimeDir(), dir});
    uint64_t points = Sweep(
        "cache wipe", [&](uint64_t n) { return FailNth(n, [&] { return WipeCacheFile(dir.c_str()); }); },
        [&](int32_t result, bool failed) {
            ExpectDocumentedAndClean(result, failed, {0, 1}, before, {RuntimeDir(), dir});
            EXPECT_EQ(failed ? 1 : 0, result) << "a wipe that did not get through answered cleared";
            EXPECT_EQ(0, WipeCacheFile(dir.c_str()));
            EXPECT_EQ(std::string(head, '\0'), test::ReadHead(cache, head));
            test::MakeFile(cache, 3 * test::MiB, head);
        });
    EXPECT_GT(points, 3u);
}

}  // namespace
