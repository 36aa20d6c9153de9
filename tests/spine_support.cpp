/*
 * Wraps each test in an initialised library and gives tests two handles on its threads: a log hook
 * that gathers texts, and a visit that parks the worker. The hook and the readers share g_log
 * under g_logLock. A hold runs from HoldWorker, which starts a thread that asks for the visit, to
 * ReleaseWorker, which lets the visit return and joins that thread.
 */
#include "spine_support.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "state_support.h"
#include "test_support.h"

namespace test {
namespace {

std::mutex g_logLock;
std::vector<std::string> g_log;

void CaptureDebugLog(const char *text)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.emplace_back(text);
}

// The worker parked inside a visit until ReleaseWorker.
struct Park {
    std::mutex lock;
    std::condition_variable changed;
    bool parked = false, released = false;
    std::thread asker;
} g_park;

void ParkVisit(void *)
{
    std::unique_lock<std::mutex> guard(g_park.lock);
    g_park.parked = true;
    g_park.changed.notify_all();
    // The condition is a flag, so a release that comes before this wait is not lost.
    g_park.changed.wait(guard, [] { return g_park.released; });
}

}  // namespace

std::vector<std::string> DebugLogTexts()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log;
}

void ClearDebugLog()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.clear();
}

bool WaitForDebugLog(const std::string &text, int times, uint32_t timeoutMs)
{
    return Eventually(
        [&] {
            std::lock_guard<std::mutex> guard(g_logLock);
            int n = 0;
            for (const std::string &t : g_log) n += t == text;
            return n >= times;
        },
        timeoutMs);
}

void HoldWorker()
{
    ASSERT_FALSE(g_park.asker.joinable()) << "the worker is held already";
    // Reset before the thread starts, or a released left true by the last hold would let the new
    // visit through at once.
    g_park.parked = g_park.released = false;
    g_park.asker = std::thread([] { RunOnWorker(ParkVisit, nullptr, HANG_MS); });
    std::unique_lock<std::mutex> guard(g_park.lock);
    ASSERT_TRUE(g_park.changed.wait_for(guard, std::chrono::milliseconds(HANG_MS), [] { return g_park.parked; }));
}

void ReleaseWorker()
{
    if (!g_park.asker.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(g_park.lock);
        g_park.released = true;
        g_park.changed.notify_all();
    }
    // Joined with the lock given back, since the visit must take it again to return.
    g_park.asker.join();
}

void LibraryTest::SetUp()
{
    ResetLibraryState();
    ClearDebugLog();
    SetDebugLogHook(CaptureDebugLog);
    ASSERT_EQ(PXR_OK, PXInitialize(0));
}

void LibraryTest::TearDown()
{
    // A test that ended early may still hold the worker. PXUninitialize follows, and
    // ResetLibraryState comes after it because it asserts that initCount is 0.
    ReleaseWorker();
    PXUninitialize();
    ResetLibraryState();
    SetDebugLogHook(nullptr);
    g_syncWaitMs = 100000;
    g_workerIdleWaitMs = 5000;
}

}  // namespace test
