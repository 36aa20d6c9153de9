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
        uint64_t points = Sweep(isPrimary ? "PXInitialize (primary)" : "PXInitialize", [&](uint64_t n) {
            return FailNth(n, [&] { return PXInitialize(isPrimary); });
        }, [&](int32_t result, bool failed) {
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
    uint64_t points = Sweep("PXStartupSync", [&](uint64_t n) { return FailNth(n, startup); }, [&](int32_t result, bool failed) {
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

TEST_F(FaultSweep, ConfigureJob)
{
    StartProxy(dir);
    OsHandle proxy = test::WorkerNow().proxyProcess;
    Leftovers before = Snapshot({RuntimeDir(), dir});
    int round = 0;
    auto setName = [&](const std::string &name) {
        return test::Await([&](PXCompletionCallback done) { return PXSetScreenName(done, name.c_str()); }).result;
    };
    uint64_t points = Sweep("configure job (PXSetScreenName)", [&](uint64_t n) {
        // Armed in the export's call, after the test's own event is made.
        std::string name = "someone-" + std::to_string(++round);
        Outcome outcome;
        outcome.result = test::Await([&](PXCompletionCallback done) {
            PosixFailCall(POSIX_ANY_CALL, n, 0);
            return PXSetScreenName(done, name.c_str());
        }).result;
        outcome.failed = PosixCallFaultFired(&outcome.which);
        PosixClearCallFaults();
        return outcome;
    }, [&](int32_t result, bool failed) {
        ExpectDocumentedAndClean(result, failed, {PXR_OK, PXR_FAILED, PXR_SOCKET, PXR_BAD_RESPONSE, PXR_TIMEOUT},
                                 before, {RuntimeDir(), dir});
        // The same proxy serves the next request.
        EXPECT_EQ(PXR_OK, setName("again-" + std::to_string(round)));
        EXPECT_EQ(proxy, test::WorkerNow().proxyProcess);
    });
    EXPECT_GT(points, 3u);
}

TEST_F(FaultSweep, SettingsFileOperations)
{
    ASSERT_EQ(PXR_OK, PXInitSync("", RAZOVA_PXPROXY_PATH, dir.c_str()));
    struct Operation {
        const char *what;
        std::function<int32_t()> run;  // on the worker; PXR_OK or PXR_FAILED
    };
    const Operation operations[] = {
        {"settings file: update a setting", [] { return UpdateSettingInFile(SETTING_STAT_DUMP_MINUTES, 7); }},
        {"settings file: save the counters", [] { return SaveCountersToFile() ? PXR_OK : PXR_FAILED; }},
        {"settings file: load the settings", [] { return LoadSettingsFromFile(); }},
        {"settings file: read the record", [] {
             StatsRecord record{};
             return ReadStatsFromFile(&record) ? PXR_OK : PXR_FAILED;
         }},
    };
    auto onWorker = [](const std::function<int32_t()> &run) {
        int32_t result = -2;
        EXPECT_TRUE(test::OnWorker([&] { result = run(); }));
        return result;
    };
    ASSERT_EQ(PXR_OK, onWorker(operations[0].run));
    Leftovers before = Snapshot({RuntimeDir(), dir});
    for (const Operation &operation : operations) {
        uint64_t points = Sweep(operation.what, [&](uint64_t n) {
            // Armed on the worker, around the operation alone.
            Outcome outcome;
            EXPECT_TRUE(test::OnWorker([&] { outcome = FailNth(n, operation.run); }));
            return outcome;
        }, [&](int32_t result, bool failed) {
            ExpectDocumentedAndClean(result, failed, {PXR_OK, PXR_FAILED}, before, {RuntimeDir(), dir});
            // A record a failed write left unreadable is written afresh.
            EXPECT_EQ(PXR_OK, onWorker(operations[0].run));
            EXPECT_EQ(PXR_OK, onWorker(operation.run));
            StatsRecord record{};
            EXPECT_TRUE(onWorker([&] { return ReadStatsFromFile(&record) ? PXR_OK : PXR_FAILED; }) == PXR_OK &&
                        record.statDumpMinutes == 7);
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
    uint64_t points = Sweep("cache wipe", [&](uint64_t n) {
        return FailNth(n, [&] { return WipeCacheFile(dir.c_str()); });
    }, [&](int32_t result, bool failed) {
        ExpectDocumentedAndClean(result, failed, {0, 1}, before, {RuntimeDir(), dir});
        EXPECT_EQ(0, WipeCacheFile(dir.c_str()));
        EXPECT_EQ(std::string(head, '\0'), test::ReadHead(cache, head));
        test::MakeFile(cache, 3 * test::MiB, head);
    });
    EXPECT_GT(points, 3u);
}

}  // namespace
