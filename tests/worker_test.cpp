// The queue and the worker: order, wake-ups, priorities, draining, and the
// ownership of synchronous jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "proxy/exit_request.h"
#include "spine_support.h"
#include "state_support.h"
#include "test_support.h"

namespace {

class WorkerTest : public test::LibraryTest {};

std::atomic<int> g_calls{0};
std::atomic<int> g_target{0};
OsHandle g_reached = nullptr;

void RAZOVA_CALL CountingCallback(int32_t, int32_t)
{
    if (++g_calls == g_target) OsSetEvent(g_reached);
}

// Jobs queued behind a busy worker run in queue order, with their log
// texts, and a burst is served in few wakes rather than one per job: the
// worker goes back to its wait only every so many jobs (64), to look at
// what outranks the jobs.
TEST_F(WorkerTest, JobsRunInQueueOrderWithTheirLogTextsInFewWakes)
{
    struct Kind {
        PXResult (*queue)();
        const char *logText;
    } kinds[] = {
        {[] { return PXSetClientIP(nullptr, "1.1.1.1"); }, "ProcessQueue: PXSETCLIENTIP\n"},
        {[] { return PXShutdown(nullptr); }, "ProcessQueue: PXSHUTDOWN \n"},
        {[] { return PXSetScreenName(nullptr, "x"); }, "ProcessQueue: PXSETSCREENNAME\n"},
    };
    const int jobs = 150;
    test::HoldWorker();
    uint32_t wakesBefore = g_workerJobWakes.load();
    std::vector<std::string> expected;
    for (int i = 0; i < jobs; ++i) {
        const Kind &kind = kinds[i % 3];
        ASSERT_EQ(PXR_OK, kind.queue());
        expected.push_back(kind.logText);
    }
    test::ClearDebugLog();
    test::ReleaseWorker();
    ASSERT_TRUE(test::WaitForDebugLog("ProcessQueue: PXSETSCREENNAME\n", jobs / 3));
    EXPECT_EQ(expected, test::DebugLogTexts());
    // 64 + 64 + 22, and perhaps one for the wake-up that asked the worker
    // to hold, when it found the worker between two waits.
    EXPECT_LE(g_workerJobWakes.load() - wakesBefore, 4u);
}

TEST(Dispatch, TableNamesEveryJobTypeButTheUnusedOnes)
{
    EXPECT_STREQ("ProcessQueue: PXSTARTUP \n", DispatchEntryOf(0)->logText);
    EXPECT_STREQ("ProcessQueue: PXSETHOST\n", DispatchEntryOf(5)->logText);
    EXPECT_STREQ("ProcessQueue: PXProcessAtom\n", DispatchEntryOf(25)->logText);
    for (int32_t type = 0; type <= 25; ++type) EXPECT_EQ(type == 23, DispatchEntryOf(type) == nullptr) << type;
    EXPECT_EQ(nullptr, DispatchEntryOf(26));
    EXPECT_EQ(nullptr, DispatchEntryOf(-1));
}

// A burst of 1000 jobs behind a busy worker: the semaphore stops at 100
// wake-ups, yet every job is served one per wake without waiting for an
// idle timeout (shortened here, so that a stranded job would still be
// served, and counted, within the test's time).
std::atomic<uint32_t> g_idleWakesAtLastCall{0};

void RAZOVA_CALL BurstCallback(int32_t, int32_t)
{
    if (++g_calls != g_target) return;
    g_idleWakesAtLastCall = g_workerIdleWakes.load();
    OsSetEvent(g_reached);
}

TEST_F(WorkerTest, BurstOfJobsIsServedWithoutIdleTimeouts)
{
    const int burst = 1000;
    g_workerIdleWaitMs = 20;
    g_calls = 0;
    g_target = burst;
    g_reached = OsCreateEvent(true, false, nullptr);
    test::HoldWorker();
    for (int i = 0; i < burst; ++i) ASSERT_EQ(PXR_OK, PXShutdown(BurstCallback));
    int32_t previous = -1;
    EXPECT_FALSE(OsReleaseSemaphore(test::Queue().jobSemaphore, 1, &previous));
    uint32_t idleWakesBefore = g_workerIdleWakes.load();  // none while the worker is held
    test::ReleaseWorker();
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_reached, 60000));
    EXPECT_EQ(burst, g_calls.load());
    EXPECT_EQ(idleWakesBefore, g_idleWakesAtLastCall.load());
    EXPECT_EQ(0, test::QueuedJobs());
    OsCloseHandle(g_reached);
    g_reached = nullptr;
}

// Producers racing the running worker: a job whose wake-up was refused must
// still be counted for the worker, or it waits for an idle timeout, which
// here is longer than the test waits.
TEST_F(WorkerTest, RacingProducersLeaveNoJobWithoutWakeUp)
{
    const int producers = 8, perProducer = 2000;
    g_workerIdleWaitMs = 120000;
    g_calls = 0;
    g_target = producers * perProducer;
    g_reached = OsCreateEvent(true, false, nullptr);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < perProducer; ++i)
                if (PXShutdown(CountingCallback) != PXR_OK) ++refused;
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_reached, 60000));
    EXPECT_EQ(producers * perProducer, g_calls.load());
    EXPECT_EQ(0, test::QueuedJobs());
    OsCloseHandle(g_reached);
    g_reached = nullptr;
}

TEST_F(WorkerTest, IdleWakeFindsAJobWithoutWakeUp)
{
    g_workerIdleWaitMs = 20;
    test::HoldWorker();
    // Put a job in behind the semaphore's back.
    Job *job = AllocateJob(JobType::PXSETCLIENTIP);
    ASSERT_TRUE(EnqueueJob(job));
    ASSERT_TRUE(OsWaitForSingleObject(test::Queue().jobSemaphore, 0) == OS_WAIT_OBJECT_0);
    test::ClearDebugLog();
    test::ReleaseWorker();
    EXPECT_TRUE(test::WaitForDebugLog("ProcessQueue: PXSETCLIENTIP\n"));
}

TEST_F(WorkerTest, WaitSetOrderAndMembers)
{
    // Built on the worker, which must not wait on the stand-ins below.
    ASSERT_TRUE(test::OnWorker([] {
        OsHandle set[7];
        ASSERT_EQ(4u, BuildWaitSet(set));
        EXPECT_EQ(test::Lifecycle().shutdownEvent, set[0]);
        EXPECT_EQ(test::Queue().jobSemaphore, set[1]);
        EXPECT_EQ(test::Lifecycle().saveTimer, set[2]);
        EXPECT_EQ(test::DumpTimer(), set[3]);
        // The proxy is watched only while monitoring is on.
        OsHandle fakeProcess = OsCreateEvent(true, false, nullptr);
        Worker().proxyProcess = fakeProcess;
        EXPECT_EQ(4u, BuildWaitSet(set));
        test::Lifecycle().isPrimary = 1;
        Worker().monitorTimer = fakeProcess;
        ASSERT_EQ(7u, BuildWaitSet(set));
        EXPECT_EQ(test::Lifecycle().clearCacheEvent, set[4]);
        EXPECT_EQ(fakeProcess, set[5]);
        EXPECT_EQ(fakeProcess, set[6]);
        Worker().monitorTimer = nullptr;
        Worker().proxyProcess = nullptr;
        test::Lifecycle().isPrimary = 0;
        OsCloseHandle(fakeProcess);
    }));
}

// Jobs outrank the timers: a job queued while the save timer has fired runs
// before the timer is served, so the timer is still signalled inside it.
uint32_t g_timerSeenByJob = 0;
void RAZOVA_CALL SeeSaveTimer(int32_t, int32_t)
{
    g_timerSeenByJob = OsWaitForSingleObject(test::Lifecycle().saveTimer, 0);
    OsSetEvent(g_reached);
}

TEST_F(WorkerTest, JobsComeBeforeTimers)
{
    g_reached = OsCreateEvent(true, false, nullptr);
    test::HoldWorker();
    ASSERT_TRUE(OsSetWaitableTimer(test::Lifecycle().saveTimer, -1, 0));  // due at once
    ASSERT_EQ(PXR_OK, PXSetClientIP(SeeSaveTimer, "9.9.9.9"));
    test::ReleaseWorker();
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_reached, 20000));
    EXPECT_EQ(OS_WAIT_OBJECT_0, g_timerSeenByJob);
    OsCloseHandle(g_reached);
    g_reached = nullptr;
}

// Teardown with two synchronous callers waiting and one asynchronous job
// queued: both callers fail from the drain, the callback never comes.
TEST_F(WorkerTest, TeardownDrainsQueuedJobs)
{
    test::HoldWorker();
    PXResult r1 = -1, r2 = -1;
    int32_t v1 = 11, v2 = 22;
    std::thread caller1([&] { r1 = PXGetCacheSizeSync(&v1); });
    std::thread caller2([&] { r2 = PXGetStatDumpFreqSync(&v2); });
    ASSERT_TRUE(test::Eventually([] { return test::QueuedJobs() == 2; }));
    g_calls = 0;
    ASSERT_EQ(PXR_OK, PXShutdown(CountingCallback));
    std::thread uninit([] { PXUninitialize(); });
    // Release the worker only once teardown has asked it to stop, so that
    // the stop outranks the queued jobs at its next wait.
    ASSERT_TRUE(test::Eventually([] {
        OsHandle e = test::Lifecycle().shutdownEvent;
        return e && OsWaitForSingleObject(e, 0) == OS_WAIT_OBJECT_0;
    }));
    test::ReleaseWorker();
    uninit.join();
    caller1.join();
    caller2.join();
    EXPECT_EQ(PXR_FAILED, r1);
    EXPECT_EQ(PXR_FAILED, r2);
    EXPECT_EQ(11, v1);
    EXPECT_EQ(22, v2);
    EXPECT_EQ(0, g_calls.load());
    EXPECT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
    ASSERT_EQ(PXR_OK, PXInitialize(0));  // for the fixture's teardown
}

// A caller whose wait ran out: the job still runs later, writes nothing of
// the caller's and sets no closed event (the sanitizer build checks the
// memory side).
TEST_F(WorkerTest, TimedOutSyncCallerIsLeftAlone)
{
    g_syncWaitMs = 30;
    test::HoldWorker();
    int32_t answer = 1234;
    EXPECT_EQ(PXR_FAILED, PXGetCacheSizeSync(&answer));
    EXPECT_EQ(1234, answer);
    test::ClearDebugLog();
    test::ReleaseWorker();
    ASSERT_TRUE(test::WaitForDebugLog("ProcessQueue: PXGETCACHESIZESYNC\n"));
    EXPECT_EQ(1234, answer);
}

// What outranks the jobs comes before the next job of a burst: a job that
// sets the shutdown event ends the burst, and the worker ends with the jobs
// behind it drained, uncalled, as if they had been queued after the stop.
void RAZOVA_CALL SetShutdownEvent(int32_t, int32_t) { OsSetEvent(g_state.lifecycle.shutdownEvent); }

TEST_F(WorkerTest, ShutdownSetDuringABurstComesBeforeTheNextJob)
{
    g_calls = 0;
    test::HoldWorker();
    ASSERT_EQ(PXR_OK, PXShutdown(SetShutdownEvent));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PXR_OK, PXShutdown(CountingCallback));
    test::ReleaseWorker();
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_state.lifecycle.workerThread, 20000));
    EXPECT_EQ(0, g_calls.load());
    EXPECT_EQ(0, test::QueuedJobs());
}

// A caller whose wait ran out leaves its done event to the job, which goes
// back for reuse unset once the job has run: the late completion must not
// set it, or the next call that gets it would end its wait before its own
// job ran (here: with PXR_OK while the worker is held).
TEST_F(WorkerTest, LateCompletionOfAnAbandonedCallLeavesNoSetForALaterOne)
{
    g_syncWaitMs = 30;
    test::HoldWorker();
    int32_t answer = 1234;
    EXPECT_EQ(PXR_FAILED, PXGetCacheSizeSync(&answer));
    test::ReleaseWorker();
    ASSERT_TRUE(test::OnWorker([] {}));  // the late completion has happened
    test::HoldWorker();
    EXPECT_EQ(PXR_FAILED, PXGetCacheSizeSync(&answer));
    EXPECT_EQ(1234, answer);
    test::ReleaseWorker();
}

// A job the queue refuses: the asynchronous export says so and calls
// nothing; the synchronous one answers at once instead of waiting 100 s.
TEST_F(WorkerTest, RefusedJobsAreReportedAsFailures)
{
    test::Queue().queueClosed = 1;
    g_calls = 0;
    EXPECT_EQ(PXR_FAILED, PXShutdown(CountingCallback));
    int32_t answer = 5;
    EXPECT_EQ(PXR_FAILED, PXGetCacheSizeSync(&answer));
    EXPECT_EQ(5, answer);
    EXPECT_EQ(0, g_calls.load());
    EXPECT_FALSE(EnqueueJob(nullptr));
    test::Queue().queueClosed = 0;
}

// A wait that fails ends the worker as a shutdown would; the library stays
// initialised but serves nothing, and says so at once.
TEST_F(WorkerTest, FailedWaitEndsTheWorker)
{
    OsInjectFault(OS_FAULT_WAIT_MULTIPLE, 0, OS_ERROR_INVALID_HANDLE);
    ASSERT_EQ(PXR_OK, PXShutdown(nullptr));  // wakes the worker into its next wait
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(test::Lifecycle().workerThread, 20000));
    OsClearFaults();
    EXPECT_EQ(PXR_OK, PXIsInitialized());
    EXPECT_EQ(nullptr, test::Lifecycle().clearCacheEvent);
    // The queue's handles stay until teardown, so an export never meets a
    // closed one.
    EXPECT_NE(nullptr, test::Queue().jobQueueMutex);
    EXPECT_NE(nullptr, test::Queue().jobSemaphore);

    g_calls = 0;
    EXPECT_EQ(PXR_FAILED, PXShutdown(CountingCallback));
    OsHandle returned = OsCreateEvent(true, false, nullptr);
    PXResult syncResult = -1;
    std::thread caller([&] {
        int32_t v = 0;
        syncResult = PXGetCacheSizeSync(&v);
        OsSetEvent(returned);
    });
    // Far less than the 100 s a queued job would wait.
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(returned, 10000));
    caller.join();
    EXPECT_EQ(PXR_FAILED, syncResult);
    EXPECT_EQ(0, g_calls.load());
    OsCloseHandle(returned);
}

TEST(Queue, RefusesJobsWithoutAQueue)
{
    ASSERT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
    Job *job = AllocateJob(JobType::PXSHUTDOWN);
    EXPECT_FALSE(EnqueueJob(job));
    Job *out = job;
    EXPECT_FALSE(DequeueJob(&out));
    EXPECT_EQ(nullptr, out);
    ReleaseJob(job);
}

// Small records are handed out and back by many threads at once, more of
// them than are kept for reuse: no record is ever held by two at a time.
// Each holder marks its records and finds its mark unchanged at release.
TEST(Queue, RecordsHandedOutAtOnceAreNeverShared)
{
    const int threads = 8, held = 64, rounds = 200;
    std::atomic<int> shared{0}, missing{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            Job *mine[held];
            for (int r = 0; r < rounds; ++r) {
                const int count = 1 + (r * 7 + t) % held;  // changing depths, to mix takes and returns
                for (int i = 0; i < count; ++i) {
                    mine[i] = AllocateJob(JobType::PXSETSTATDUMPFREQ);
                    if (!mine[i]) {
                        ++missing;
                        return;
                    }
                    mine[i]->payload.value.value = t * 1000 + i;
                }
                for (int i = 0; i < count; ++i) {
                    if (mine[i]->payload.value.value != t * 1000 + i) ++shared;
                    ReleaseJob(mine[i]);
                }
            }
        });
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(0, missing.load());
    EXPECT_EQ(0, shared.load());
}

// Holds "JobQueueMutex" (named, machine-wide) until told to let go.
int QueueLockHolder(const std::vector<std::string> &args)
{
    bool existed = false;
    OsHandle m = OsCreateMutex(false, "JobQueueMutex", &existed);
    OsHandle ready = OsCreateEvent(true, false, args[0].c_str());
    OsHandle release = OsCreateEvent(true, false, args[1].c_str());
    if (OsWaitForSingleObject(m, 5000) != OS_WAIT_OBJECT_0) return 1;
    OsSetEvent(ready);
    OsWaitForSingleObject(release, OS_INFINITE);
    OsReleaseMutex(m);
    return 0;
}
test::HelperRegistration g_queueLockHolder("queue-lock-holder", QueueLockHolder);

TEST_F(WorkerTest, QueueLockHeldByAnotherProcessRefusesTheJob)
{
    OsHandle ready = OsCreateEvent(true, false, "test-qlock-ready");
    OsHandle release = OsCreateEvent(true, false, "test-qlock-release");
    OsHandle holder = test::StartHelper("queue-lock-holder", {"test-qlock-ready", "test-qlock-release"});
    ASSERT_NE(nullptr, holder);
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(ready, 20000));
    Job *job = AllocateJob(JobType::PXSHUTDOWN);
    EXPECT_FALSE(EnqueueJob(job));
    ReleaseJob(job);
    OsSetEvent(release);
    ASSERT_TRUE(test::WaitProcess(holder, 20000));
    EXPECT_EQ(PXR_OK, PXShutdown(nullptr));
    OsCloseHandle(holder);
    OsCloseHandle(ready);
    OsCloseHandle(release);
}

// --- the exit request --------------------------------------------------------

// A stand-in proxy: holds its exit event; honours it unless told to ignore it.
int FakeProxy(const std::vector<std::string> &args)
{
    char name[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(OsGetCurrentProcessId(), name);
    OsHandle exitEvent = OsCreateEvent(true, false, name);
    if (!exitEvent) return 1;
    if (!args.empty() && args[0] == "ignore") {
        OsHandle never = OsCreateEvent(true, false, nullptr);
        OsWaitForSingleObject(never, OS_INFINITE);
    }
    OsWaitForSingleObject(exitEvent, OS_INFINITE);
    return 0;
}
test::HelperRegistration g_fakeProxy("fake-proxy", FakeProxy);

OsHandle StartFakeProxy(const char *mode, uint32_t *pid)
{
    OsHandle p = test::StartHelper("fake-proxy", {mode}, pid);
    if (!p) return nullptr;
    char name[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(*pid, name);
    if (OsWaitForProcessReady(p, name, 20000) != OS_WAIT_OBJECT_0) return p;
    Worker().proxyProcess = p;
    Worker().proxyProcessId = *pid;
    return p;
}

// A proxy that honours its event has ended when the stop returns; only the
// restart's stop ends one that ignores it, by force, and reaps it.
TEST(ExitRequest, ProxyHasEndedWhenTheStopReturns)
{
    struct Case {
        const char *mode;
        void (*stop)();
    } cases[] = {{"honour", StopProxy}, {"honour", StopOrEndProxy}, {"ignore", StopOrEndProxy}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.stop == StopProxy ? ", StopProxy" : ", StopOrEndProxy"));
        uint32_t pid = 0;
        ASSERT_NE(nullptr, StartFakeProxy(c.mode, &pid));
        OsHandle watch = OsOpenProcess(pid);
        ASSERT_NE(nullptr, watch);
        c.stop();
        EXPECT_EQ(nullptr, Worker().proxyProcess);
        EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(watch, c.stop == StopProxy ? 20000 : 0));
        OsCloseHandle(watch);
        // The id is kept: the exit event name still refers to the last proxy.
        EXPECT_EQ(pid, Worker().proxyProcessId);
        Worker().proxyProcessId = 0;
    }
}

TEST(ExitRequest, ProxyThatIgnoresTheEventIsForgottenButKeepsRunning)
{
    uint32_t pid = 0;
    ASSERT_NE(nullptr, StartFakeProxy("ignore", &pid));
    OsHandle watch = OsOpenProcess(pid);
    ASSERT_NE(nullptr, watch);
    StopProxy();  // waits out its 5000 ms
    EXPECT_EQ(nullptr, Worker().proxyProcess);
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(watch, 0));
    // StopProxy with no handle still asks the last proxy by its event.
    char name[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(pid, name);
    OsHandle probe = OsOpenEvent(OS_EVENT_ALL_ACCESS, name);
    ASSERT_NE(nullptr, probe);
    OsResetEvent(probe);
    StopProxy();
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(probe, 0));
    OsCloseHandle(probe);
    ASSERT_TRUE(OsTerminateProcess(watch));
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(watch, 20000));
    OsCloseHandle(watch);
    Worker().proxyProcessId = 0;
}

TEST(ExitRequest, NoProxyYetSetsNothing)
{
    Worker().proxyProcessId = 0;
    StopProxy();
    EXPECT_EQ(nullptr, Worker().proxyProcess);
}

}  // namespace
