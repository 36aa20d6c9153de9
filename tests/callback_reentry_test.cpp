// Exports called from the host's callbacks, which run on the worker thread:
// what would wait for the worker answers PXR_FAILED at once instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "spine_support.h"
#include "state_support.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

OsHandle g_calledBack = nullptr;
std::function<void()> g_inCallback;

void RAZOVA_CALL RunInCallback(int32_t, int32_t)
{
    g_inCallback();
    OsSetEvent(g_calledBack);
}

void RAZOVA_CALL RunInMonitorCallback(int32_t, int32_t) { RunInCallback(0, 0); }

// Runs `body` inside a completion callback (a monitor configuration's) and
// waits for it; false when the callback did not come back in time.
bool InCompletionCallback(std::function<void()> body, uint32_t timeoutMs)
{
    g_inCallback = std::move(body);
    g_calledBack = OsCreateEvent(true, false, nullptr);
    bool done = PXMonitorConfig(RunInCallback, 0, 0, 0, -1, 0) == PXR_OK &&
                OsWaitForSingleObject(g_calledBack, timeoutMs) == OS_WAIT_OBJECT_0;
    OsCloseHandle(g_calledBack);
    g_calledBack = nullptr;
    return done;
}

class CallbackReentryTest : public test::LibraryTest {};

// Each synchronous export answers at once, leaves the caller's variables
// alone and queues nothing that would run later.
TEST_F(CallbackReentryTest, SyncExportsAnswerFailedAtOnceAndQueueNothing)
{
    // Long enough that a wait would show, short enough not to stall the run.
    g_syncWaitMs = 10000;
    const std::string dir = test::NewDir("reentry");
    int32_t i32 = -7;
    uint32_t u32 = 7;
    uint16_t port = 7;
    char *buffer = nullptr;
    const std::vector<std::pair<const char *, std::function<PXResult()>>> calls = {
        {"PXStartupSync", [&] { return PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port); }},
        {"PXInitSync", [&] { return PXInitSync("", RAZOVA_PXPROXY_PATH, dir.c_str()); }},
        {"PXGetCacheSizeSync", [&] { return PXGetCacheSizeSync(&i32); }},
        {"PXGetMaxCacheSizeSync", [&] { return PXGetMaxCacheSizeSync(dir.c_str(), &i32); }},
        {"PXGetDefaultCacheSizeSync", [&] { return PXGetDefaultCacheSizeSync(dir.c_str(), &u32); }},
        {"PXGetStatDumpFreqSync", [&] { return PXGetStatDumpFreqSync(&i32); }},
        {"PXGetStatsBufferSync", [&] { return PXGetStatsBufferSync(&buffer, &i32); }},
    };
    struct Outcome {
        PXResult result;
        Clock::duration took;
    };
    std::vector<Outcome> outcomes;
    ASSERT_TRUE(InCompletionCallback(
        [&] {
            for (const auto &call : calls) {
                Clock::time_point start = Clock::now();
                PXResult result = call.second();
                outcomes.push_back({result, Clock::now() - start});
            }
        },
        static_cast<uint32_t>(calls.size()) * 15000));
    ASSERT_EQ(calls.size(), outcomes.size());
    for (size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE(calls[k].first);
        EXPECT_EQ(PXR_FAILED, outcomes[k].result);
        EXPECT_LT(outcomes[k].took, std::chrono::milliseconds(5000)) << "waited for the job";
    }
    EXPECT_EQ(-7, i32);
    EXPECT_EQ(7u, u32);
    EXPECT_EQ(7, port);
    // The statistics buffer is the caller's whatever the result.
    ASSERT_NE(nullptr, buffer);
    test::ReleaseStatsBuffer(buffer);

    // The worker serves on, and none of those jobs ran behind the callback.
    int32_t size = -1;
    EXPECT_EQ(PXR_OK, PXGetCacheSizeSync(&size));
    WorkerState worker = test::WorkerNow();
    EXPECT_EQ(nullptr, worker.proxyExePath);
    EXPECT_EQ(nullptr, worker.proxyProcess);
}

// A host that calls PXUninitialize from a completion callback, then from a
// monitor callback, and writes to args[0] what each answered and whether
// the library still served afterwards. A call that never returns is told by
// the line it could not write.
int UninitializeFromCallbacks(const std::vector<std::string> &args)
{
    std::ofstream out(args[0], std::ios::binary);
    if (PXInitialize(0) != PXR_OK) return 1;
    PXResult result = -1, initialized = -1;
    auto uninitialize = [&] {
        result = PXUninitialize();
        initialized = PXIsInitialized();
    };
    if (!InCompletionCallback(uninitialize, 20000)) {
        out << "completion callback never returned" << std::endl;
        std::_Exit(2);  // the worker is stuck: no teardown can end it
    }
    out << "completion " << result << " " << initialized << "\n";

    // A heartbeat interval the timer refuses: the start raises (1, 5).
    result = initialized = -1;
    g_inCallback = uninitialize;
    g_calledBack = OsCreateEvent(true, false, nullptr);
    if (PXMonitorConfig(nullptr, 0, 0, -1, -1, 0) != PXR_OK ||
        PXMonitorStart(nullptr, RunInMonitorCallback) != PXR_OK ||
        OsWaitForSingleObject(g_calledBack, 20000) != OS_WAIT_OBJECT_0) {
        out << "monitor callback never returned" << std::endl;
        std::_Exit(2);
    }
    OsCloseHandle(g_calledBack);
    out << "monitor " << result << " " << initialized << "\n";

    int32_t size = -1;
    out << "served " << PXGetCacheSizeSync(&size) << "\n";
    out << "uninitialize " << PXUninitialize() << " " << PXIsInitialized() << "\n";
    return 0;
}
test::HelperRegistration g_uninitializeFromCallbacks("uninitialize-from-callbacks", UninitializeFromCallbacks);

TEST(CallbackReentry, UninitializeFromACallbackAnswersFailedAndTearsNothingDown)
{
    std::string out = test::JoinPath(test::NewDir("reentry"), "answers.txt");
    OsHandle host = test::StartHelper("uninitialize-from-callbacks", {out});
    ASSERT_NE(nullptr, host);
    if (!test::WaitProcess(host, 90000)) {
        OsTerminateProcess(host);
        test::WaitProcess(host, 10000);
        ADD_FAILURE() << "the host did not end";
    }
    OsCloseHandle(host);
    std::string answers;
    ASSERT_TRUE(test::ReadFileBytes(out, &answers));
    EXPECT_EQ("completion 1 0\nmonitor 1 0\nserved 0\nuninitialize 0 28\n", answers);
}

}  // namespace
