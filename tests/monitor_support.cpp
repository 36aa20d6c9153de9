/*
 * Turns the library's asynchronous monitor calls into blocking ones for the tests, and records the
 * events the monitor reports. The two callbacks write their results under one lock and wake the
 * waiters, while the test thread sleeps until the count it needs is reached. Events pile up over a
 * whole test and are cleared at its set-up, so the numbers waited for are totals.
 */
#include "monitor_support.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "state_support.h"
#include "test_support.h"

namespace test {
namespace {

std::mutex g_lock;
std::condition_variable g_changed;
MonitorEvents g_events;
int g_completions = 0;
int32_t g_completionResult = -1;

// Queues a job with RecordCompletion and waits for its completion.
template <typename F>
int32_t Await(F submit, uint32_t waitMs = 30000)
{
    // Read before the job is submitted, since the callback may run before submit returns: with 4
    // completions so far, the wait ends at 5 even if the fifth came early. Any completion counts,
    // so calls must not overlap. The lock is not held across submit, leaving the callback free to
    // take it.
    int before;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        before = g_completions;
    }
    // A refused job and a timed-out wait both give -1.
    if (submit() != PXR_OK) return -1;
    std::unique_lock<std::mutex> guard(g_lock);
    if (!g_changed.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return g_completions > before; }))
        return -1;
    return g_completionResult;
}

}  // namespace

void RAZOVA_CALL RecordCompletion(int32_t result, int32_t)
{
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_completions;
    g_completionResult = result;
    // Wakes all, because waiters for completions and for events share this condition variable.
    g_changed.notify_all();
}

int Completions()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_completions;
}

void RAZOVA_CALL RecordMonitorEvent(int32_t kind, int32_t code)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_events.emplace_back(kind, code);
    g_changed.notify_all();
}

MonitorEvents ReceivedEvents()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_events;
}

bool WaitForEvents(size_t n, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(g_lock);
    // True as soon as n events are in; more may still follow.
    return g_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return g_events.size() >= n; });
}

void MonitorTest::SetUp()
{
    LibraryTest::SetUp();
    std::lock_guard<std::mutex> guard(g_lock);
    // The completion count needs no reset, as it is only compared with an earlier reading.
    g_events.clear();
}

void MonitorTest::TearDown()
{
    // Cleared first, so that no injected fault strikes the teardown itself.
    OsClearFaults();
    LibraryTest::TearDown();
}

int32_t MonitorTest::MonitorConfig(int32_t restartLimit, int32_t windowSeconds, int32_t intervalSeconds,
                                   int32_t failureLimit, int32_t timeoutSeconds)
{
    return Await([&] {
        return PXMonitorConfig(RecordCompletion, restartLimit, windowSeconds, intervalSeconds, failureLimit,
                               timeoutSeconds);
    });
}

int32_t MonitorTest::MonitorStart(uint32_t waitMs)
{
    return Await([] { return PXMonitorStart(RecordCompletion, RecordMonitorEvent); }, waitMs);
}

int32_t MonitorTest::MonitorShutdown()
{
    return Await([] { return PXMonitorShutdown(RecordCompletion); });
}

int32_t MonitorTest::Shutdown()
{
    return Await([] { return PXShutdown(RecordCompletion); });
}

uint32_t MonitorTest::StartProxy()
{
    dir_ = NewDir("proxy");
    port_ = FreePort();
    if (PXStartupSync("", RAZOVA_PXPROXY_PATH, dir_.c_str(), &port_) != PXR_OK) return 0;
    return WorkerNow().proxyProcessId;
}

bool MonitorTest::Kill(uint32_t pid)
{
    OsHandle process = OsOpenProcess(pid);
    if (!process) return false;
    // Waits for the real end of the process, up to 20 seconds, not just for the request to be
    // accepted.
    bool ended = OsTerminateProcess(process) && OsWaitForSingleObject(process, 20000) == OS_WAIT_OBJECT_0;
    OsCloseHandle(process);
    return ended;
}

std::vector<std::string> MonitorTest::Starts()
{
    std::vector<std::string> starts;
    for (const std::string &text : DebugLogTexts())
        if (text.rfind("StartPX: command line params:", 0) == 0) starts.push_back(text);
    return starts;
}

}  // namespace test
