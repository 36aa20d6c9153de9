#include "spine_support.h"

#include <mutex>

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

OsHandle g_holdEntered = nullptr;
OsHandle g_holdRelease = nullptr;

void RAZOVA_CALL HoldingCallback(int32_t, int32_t)
{
    OsSetEvent(g_holdEntered);
    OsWaitForSingleObject(g_holdRelease, OS_INFINITE);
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
    if (!g_holdEntered) g_holdEntered = OsCreateEvent(true, false, nullptr);
    if (!g_holdRelease) g_holdRelease = OsCreateEvent(true, false, nullptr);
    OsResetEvent(g_holdEntered);
    OsResetEvent(g_holdRelease);
    ASSERT_EQ(PXR_OK, PXMonitorConfig(HoldingCallback, 0, 0, 0, 0, 0));
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_holdEntered, 10000));
}

void ReleaseWorker() { OsSetEvent(g_holdRelease); }

int QueuedJobs()
{
    if (OsWaitForSingleObject(g_state.jobQueueMutex, 5000) != OS_WAIT_OBJECT_0) return -1;
    int n = 0;
    for (Job *j = g_state.queueHead; j; j = j->next) ++n;
    OsReleaseMutex(g_state.jobQueueMutex);
    return n;
}

void LibraryTest::SetUp()
{
    ClearDebugLog();
    SetDebugLogHook(CaptureDebugLog);
    ASSERT_EQ(PXR_OK, PXInitialize(0));
}

void LibraryTest::TearDown()
{
    ReleaseWorker();
    PXUninitialize();
    SetDebugLogHook(nullptr);
    g_syncWaitMs = 100000;
    g_workerIdleWaitMs = 5000;
}

}  // namespace test
