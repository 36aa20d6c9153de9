// The health monitor against the real proxy: its settings, switching it on
// and off, restarts after the proxy's end or missed heartbeats, and giving
// up on a proxy that keeps failing. Intervals and windows are shortened
// through PXMonitorConfig.
#include <gtest/gtest.h>

#include <algorithm>

#include "monitor_support.h"
#include "proxy/exit_request.h"
#include "proxy/monitor.h"
#include "state_support.h"
#include "stats/settings_file.h"
#include "test_support.h"

namespace {

using test::EXITED;
using test::FAILED;
using test::LIMIT;
using test::MISSED;
using test::MONITOR_FAILED;
using test::MonitorEvents;
using test::RESTARTED;

class MonitorTest : public test::MonitorTest {};

bool ExitEventExists(uint32_t pid)
{
    char name[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(pid, name);
    OsHandle e = OsOpenEvent(OS_EVENT_MODIFY_STATE, name);
    OsCloseHandle(e);
    return e != nullptr;
}

// The counts as "zuvkelda.bin" holds them.
bool SavedCounts(const std::string &dir, int32_t *restarts, int32_t *misses)
{
    OsHandle f = OpenSettingsFile(test::JoinPath(dir, "zuvkelda.bin").c_str());
    StatsRecord record{};
    bool read = ReadStatsRecord(f, &record) == RECORD_OK;
    OsCloseHandle(f);
    *restarts = record.restartCount;
    *misses = record.heartbeatFailureCount;
    return read;
}

TEST_F(MonitorTest, ConfigTakesDefaultsForZeroAndStoresTheRestUnchanged)
{
    struct Case {
        int32_t in[5];
        int32_t out[5];
    } cases[] = {
        {{0, 0, 0, -1, 0}, {5, 60, 30, 2, 4}},
        {{7, -3, -1, 0, 9}, {7, -3, -1, 0, 9}},  // negatives kept; a failure limit of 0 stays 0
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in[0]);
        ASSERT_EQ(PXR_OK, MonitorConfig(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4]));
        WorkerState w = test::WorkerNow();
        int32_t got[5] = {w.restartLimit, w.restartWindowSeconds, w.heartbeatIntervalSeconds, w.heartbeatFailureLimit,
                          w.responseTimeoutSeconds};
        EXPECT_EQ(std::vector<int32_t>(c.out, c.out + 5), std::vector<int32_t>(got, got + 5));
    }
    EXPECT_EQ(PXR_BAD_ARGUMENT, PXMonitorConfig(nullptr, 0, 0, 0, -2, 0));
}

TEST_F(MonitorTest, KilledProxyIsRestartedWithTheSameCommandLine)
{
    ASSERT_EQ(PXR_OK, MonitorConfig(0, 0, 0, -1, 0));
    uint32_t first = StartProxy();
    ASSERT_NE(0u, first);
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_TRUE(Kill(first));

    ASSERT_TRUE(test::WaitForEvents(3));
    EXPECT_EQ((MonitorEvents{EXITED, FAILED, RESTARTED}), test::ReceivedEvents());
    EXPECT_TRUE(test::WaitForDebugLog("PX Crashed!\n"));
    WorkerState w = test::WorkerNow();
    EXPECT_NE(first, w.proxyProcessId);
    EXPECT_TRUE(ExitEventExists(w.proxyProcessId));
    EXPECT_EQ(1, w.restartCount);
    EXPECT_EQ(1, w.rapidRestartCount) << "within 60 s of the start";
    std::vector<std::string> starts = Starts();
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ(starts[0], starts[1]);
    // It serves at the same control port.
    OsSocket s = OsTcpSocket();
    EXPECT_TRUE(OsConnect(s, OsParseIPv4("127.0.0.1"), port_));
    OsCloseSocket(s);

    // Switched off: the count is saved; the proxy runs on, unwatched.
    ASSERT_EQ(PXR_OK, MonitorShutdown());
    int32_t restarts = -1, misses = -1;
    ASSERT_TRUE(SavedCounts(dir_, &restarts, &misses));
    EXPECT_EQ(1, restarts);
    EXPECT_EQ(0, misses);
    EXPECT_EQ(nullptr, test::WorkerNow().monitorTimer);
    ASSERT_TRUE(Kill(w.proxyProcessId));
    EXPECT_FALSE(test::WaitForEvents(4, 1500));
    EXPECT_EQ(2u, Starts().size());
}

// Every failure comes soon after its start: the limit ends the monitor.
TEST_F(MonitorTest, ProxyEndingSoonAfterEveryStartIsGivenUpAfterTheLimit)
{
    test::ScopedEnvironment endsSoon("PXPROXY_EXIT_AFTER_MS", "300");
    ASSERT_EQ(PXR_OK, MonitorConfig(2, 60, 0, -1, 0));
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_NE(0u, StartProxy());

    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(test::Lifecycle().workerThread, 60000));
    EXPECT_EQ((MonitorEvents{EXITED, FAILED, RESTARTED, EXITED, FAILED, RESTARTED, EXITED, FAILED, LIMIT}),
              test::ReceivedEvents());
    // The worker has ended: its state may be read here.
    const WorkerState &w = Worker();
    EXPECT_EQ(3u, Starts().size()) << "the first start and two restarts";
    EXPECT_EQ(2, w.restartCount);
    EXPECT_EQ(0, w.rapidRestartCount);
    EXPECT_EQ(0, w.heartbeatMissCount);
    EXPECT_EQ(nullptr, w.monitorTimer);
    EXPECT_EQ(nullptr, w.proxyProcess);
    EXPECT_FALSE(ExitEventExists(w.proxyProcessId)) << "the last proxy stays stopped";
    // The queue is closed and drained: nothing is served any more, and a
    // synchronous caller is told so at once.
    EXPECT_EQ(1, test::Queue().queueClosed.load());
    EXPECT_EQ(0, test::QueuedJobs());
    int32_t size = 0;
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(PXR_FAILED, PXGetCacheSizeSync(&size));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

// A failure more than the window after the last start is not rapid: the
// rapid count starts again and the restarts go on past the limit.
TEST_F(MonitorTest, FailureLaterThanTheWindowIsNotRapid)
{
    // The window is 0 whole seconds; each proxy ends 2 s after its start.
    test::ScopedEnvironment endsLater("PXPROXY_EXIT_AFTER_MS", "2000");
    ASSERT_EQ(PXR_OK, MonitorConfig(1, -1, 0, -1, 0));
    ASSERT_TRUE(test::OnWorker([] { Worker().restartWindowSeconds = 0; }));
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_NE(0u, StartProxy());
    ASSERT_TRUE(test::WaitForEvents(6, 60000));
    EXPECT_EQ((MonitorEvents{EXITED, FAILED, RESTARTED, EXITED, FAILED, RESTARTED}), test::ReceivedEvents());
    EXPECT_EQ(0, test::WorkerNow().rapidRestartCount);
    ASSERT_EQ(PXR_OK, Shutdown());
}

TEST_F(MonitorTest, FailedRestartIsNotReportedAsARestart)
{
    ASSERT_EQ(PXR_OK, MonitorConfig(0, 0, 0, -1, 0));
    uint32_t first = StartProxy();
    ASSERT_NE(0u, first);
    uint64_t startedAt = test::WorkerNow().lastStartTime;
    ASSERT_EQ(PXR_OK, MonitorStart());
    OsInjectFault(OS_FAULT_CREATE_PROCESS, 0, OS_ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(Kill(first));
    ASSERT_TRUE(test::WaitForEvents(2));
    // The reaction has ended by the time the worker takes a visit.
    WorkerState w = test::WorkerNow();
    EXPECT_EQ((MonitorEvents{EXITED, FAILED}), test::ReceivedEvents());
    EXPECT_EQ(0, w.restartCount);
    EXPECT_EQ(nullptr, w.proxyProcess);
    EXPECT_EQ(startedAt, w.lastStartTime);
    EXPECT_EQ(2u, Starts().size()) << "the restart was tried";
    EXPECT_NE(nullptr, w.monitorTimer) << "the monitor goes on";
}

TEST_F(MonitorTest, StartThatCannotArmTheTimerRaisesMonitorFailedAndNoCompletion)
{
    ASSERT_NE(0u, StartProxy());
    struct Case {
        const char *what;
        int32_t intervalSeconds;
        OsFaultPoint fault;  // OS_FAULT_COUNT: none
        bool timerKept;
    } cases[] = {
        {"timer not created", 30, OS_FAULT_CREATE_TIMER, false},
        {"timer not armed", 30, OS_FAULT_SET_TIMER, true},
        {"negative interval", -1, OS_FAULT_COUNT, true},
        {"period beyond 32 bits", 2147484, OS_FAULT_COUNT, true},  // 2147484000 ms
        {"period 2^32 + 704 ms", 4294968, OS_FAULT_COUNT, true},   // 704 ms if cut to 32 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t seen = test::ReceivedEvents().size();
        int completions = test::Completions();
        ASSERT_TRUE(test::OnWorker([&] { Worker().heartbeatIntervalSeconds = c.intervalSeconds; }));
        if (c.fault != OS_FAULT_COUNT) OsInjectFault(c.fault, 0, OS_ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_EQ(PXR_OK, PXMonitorStart(test::RecordCompletion, test::RecordMonitorEvent));
        ASSERT_TRUE(test::WaitForEvents(seen + 1));
        WorkerState w = test::WorkerNow();  // the job has ended by now
        EXPECT_EQ(MONITOR_FAILED, test::ReceivedEvents().back());
        EXPECT_EQ(completions, test::Completions());
        EXPECT_EQ(c.timerKept, w.monitorTimer != nullptr);
        OsClearFaults();
    }
    // The longest period that fits arms the timer.
    ASSERT_TRUE(test::OnWorker([] { Worker().heartbeatIntervalSeconds = 2147483; }));
    ASSERT_EQ(PXR_OK, MonitorStart());

    // An unarmed timer still has the proxy's end watched.
    size_t seen = test::ReceivedEvents().size();
    ASSERT_TRUE(test::OnWorker([] { Worker().heartbeatIntervalSeconds = -1; }));
    ASSERT_EQ(PXR_OK, PXMonitorStart(nullptr, test::RecordMonitorEvent));
    ASSERT_TRUE(test::WaitForEvents(seen + 1));
    ASSERT_TRUE(Kill(test::WorkerNow().proxyProcessId));
    ASSERT_TRUE(test::WaitForEvents(seen + 4));
    MonitorEvents events = test::ReceivedEvents();
    EXPECT_EQ((MonitorEvents{MONITOR_FAILED, EXITED, FAILED, RESTARTED}),
              MonitorEvents(events.begin() + static_cast<long>(seen), events.end()));
}

TEST_F(MonitorTest, ShutdownWhileMonitoringRaisesNothing)
{
    ASSERT_EQ(PXR_OK, MonitorConfig(0, 0, 1, -1, 1));
    uint32_t pid = StartProxy();
    ASSERT_NE(0u, pid);
    ASSERT_EQ(PXR_OK, MonitorStart());
    OsHandle watch = OsOpenProcess(pid);
    ASSERT_NE(nullptr, watch);
    ASSERT_EQ(PXR_OK, Shutdown());
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(watch, 10000));
    OsCloseHandle(watch);
    EXPECT_EQ(nullptr, test::WorkerNow().monitorTimer);
    // Past a tick's time: no event, no restart.
    EXPECT_FALSE(test::WaitForEvents(1, 2500));
    EXPECT_EQ(1u, Starts().size());
}

// Whole seconds since the last start, compared with "<=", on a clock that
// only goes forward.
TEST_F(MonitorTest, RestartWindowCountsWholeSecondsSinceTheLastStart)
{
    struct Case {
        int64_t elapsedMs;  // -1: never started
        int32_t windowSeconds;
        int32_t within;
    } cases[] = {
        {0, 0, 1}, {900, 0, 1}, {2500, 2, 1}, {3200, 2, 0}, {1000, -1, 0}, {-1, 2147483647, 0}, {100000, 2147483647, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.elapsedMs) + " ms, window " + std::to_string(c.windowSeconds));
        int32_t within = -1;
        ASSERT_TRUE(test::OnWorker([&] {
            WorkerState &w = Worker();
            w.restartWindowSeconds = c.windowSeconds;
            w.lastStartTime = c.elapsedMs < 0 ? 0 : OsGetMonotonicTime() - static_cast<uint64_t>(c.elapsedMs) * 10000;
            within = WithinRestartWindow();
        }));
        EXPECT_EQ(c.within, within);
    }
}

// --- heartbeats ----------------------------------------------------------------

// Proxies that never answer a heartbeat, their replacements included; a
// tick every second waits 1 s for its answer.
class SilentProxyTest : public MonitorTest {
protected:
    uint32_t StartSilentProxy(int32_t restartLimit, int32_t failureLimit)
    {
        if (MonitorConfig(restartLimit, 0, 1, failureLimit, 1) != PXR_OK) return 0;
        return StartProxy();
    }

private:
    test::ScopedEnvironment silent_{"PXPROXY_HEARTBEAT_SILENT_AFTER_MS", "0"};
};

// Every proxy stops answering; each is replaced once its misses since its
// own start reach the limit, again and again.
TEST_F(SilentProxyTest, HungProxyIsReplacedEveryTime)
{
    uint32_t first = StartSilentProxy(100, 2);
    ASSERT_NE(0u, first);
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_TRUE(test::WaitForEvents(8, 60000));
    MonitorEvents events = test::ReceivedEvents();
    EXPECT_EQ((MonitorEvents{MISSED, MISSED, FAILED, RESTARTED, MISSED, MISSED, FAILED, RESTARTED}),
              MonitorEvents(events.begin(), events.begin() + 8));
    ASSERT_EQ(PXR_OK, MonitorShutdown());
    WorkerState w = test::WorkerNow();
    EXPECT_NE(first, w.proxyProcessId);
    EXPECT_FALSE(ExitEventExists(first));
    // Counted as the host heard them, and saved.
    events = test::ReceivedEvents();
    EXPECT_EQ(1 + std::count(events.begin(), events.end(), RESTARTED), static_cast<long>(Starts().size()));
    int32_t restarts = -1, misses = -1;
    ASSERT_TRUE(SavedCounts(dir_, &restarts, &misses));
    EXPECT_EQ(std::count(events.begin(), events.end(), RESTARTED), restarts);
    EXPECT_EQ(std::count(events.begin(), events.end(), MISSED), misses);
    EXPECT_EQ(restarts, w.restartCount);
    EXPECT_EQ(misses, w.heartbeatFailureCount);
}

TEST_F(SilentProxyTest, FailureLimitZeroCountsMissesAndNeverRestarts)
{
    uint32_t pid = StartSilentProxy(0, 0);
    ASSERT_NE(0u, pid);
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_TRUE(test::WaitForEvents(3));
    ASSERT_EQ(PXR_OK, MonitorShutdown());
    MonitorEvents events = test::ReceivedEvents();
    EXPECT_EQ(MonitorEvents(events.size(), MISSED), events);
    WorkerState w = test::WorkerNow();
    EXPECT_EQ(static_cast<int32_t>(events.size()), w.heartbeatFailureCount);
    EXPECT_EQ(static_cast<int32_t>(events.size()), w.heartbeatMissCount);
    EXPECT_EQ(pid, w.proxyProcessId);
    EXPECT_EQ(0, w.restartCount);
    EXPECT_EQ(1u, Starts().size());
}

// A restart whose start fails leaves no proxy: the misses go on, and at the
// limit the start is tried again.
TEST_F(SilentProxyTest, FailedRestartIsTriedAgainAtTheNextLimit)
{
    ASSERT_NE(0u, StartSilentProxy(100, 2));
    OsInjectFault(OS_FAULT_CREATE_PROCESS, 0, OS_ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(PXR_OK, MonitorStart());
    ASSERT_TRUE(test::WaitForEvents(7, 60000));
    MonitorEvents events = test::ReceivedEvents();
    EXPECT_EQ((MonitorEvents{MISSED, MISSED, FAILED, MISSED, MISSED, FAILED, RESTARTED}),
              MonitorEvents(events.begin(), events.begin() + 7));
    ASSERT_EQ(PXR_OK, MonitorShutdown());
    events = test::ReceivedEvents();
    const long restarts = std::count(events.begin(), events.end(), RESTARTED);
    EXPECT_EQ(2 + restarts, static_cast<long>(Starts().size())) << "the first start and the failed one";
    EXPECT_EQ(restarts, test::WorkerNow().restartCount);
}

}  // namespace
