// Kernel synchronisation objects of the platform layer: handles, mutexes,
// events, semaphores, timers, threads and the waits, within one process and
// across real processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Relative due times are negative, in 100-ns units.
int64_t DueInMs(int64_t ms) { return -ms * 10000; }

OsHandle const BOGUS_HANDLE = reinterpret_cast<OsHandle>(static_cast<uintptr_t>(0x5a5a5a50));

const uint32_t HELPER_WAIT_MS = 20000;  // every wait on a helper is bounded

// Blocks a helper until it is killed, but not for ever should its parent die.
void Linger()
{
    OsHandle never = OsCreateEvent(true, false, nullptr);
    OsWaitForSingleObject(never, 60000);
    OsCloseHandle(never);
}

bool SetNamed(const std::string &name)
{
    OsHandle event = OsOpenEvent(OS_EVENT_MODIFY_STATE, name.c_str());
    bool ok = event && OsSetEvent(event);
    OsCloseHandle(event);
    return ok;
}

// args: mutex name, ready event, [release event]. Takes the mutex, says so,
// then releases it when told, or holds it until killed.
int HoldMutexHelper(const std::vector<std::string> &args)
{
    OsHandle mutex = OsCreateMutex(false, args[0].c_str(), nullptr);
    uint32_t got = OsWaitForSingleObject(mutex, HELPER_WAIT_MS);
    if (got != OS_WAIT_OBJECT_0 && got != OS_WAIT_ABANDONED_0) return 1;
    if (!SetNamed(args[1])) return 2;
    if (args.size() < 3) {
        Linger();
        return 3;
    }
    OsHandle release = OsOpenEvent(OS_EVENT_ALL_ACCESS, args[2].c_str());
    if (OsWaitForSingleObject(release, HELPER_WAIT_MS) != OS_WAIT_OBJECT_0) return 4;
    return OsReleaseMutex(mutex) ? 0 : 5;
}
test::HelperRegistration g_holdMutex("sync-hold-mutex", &HoldMutexHelper);

// args: mutex name, counter file, rounds, done event. Increments the number
// in the file, read and written back, under the mutex.
int CountHelper(const std::vector<std::string> &args)
{
    OsHandle mutex = OsCreateMutex(false, args[0].c_str(), nullptr);
    int rounds = std::stoi(args[2]);
    for (int i = 0; i < rounds; ++i) {
        if (OsWaitForSingleObject(mutex, HELPER_WAIT_MS) != OS_WAIT_OBJECT_0) return 1;
        std::string text;
        if (!test::ReadFileBytes(args[1], &text)) return 2;
        if (!test::WriteFileBytes(args[1], std::to_string(std::stoi(text) + 1))) return 3;
        if (!OsReleaseMutex(mutex)) return 4;
    }
    return SetNamed(args[3]) ? 0 : 5;
}
test::HelperRegistration g_count("sync-count", &CountHelper);

// args: event name, ready event. Holds the named event, signalled, until
// killed.
int HoldEventHelper(const std::vector<std::string> &args)
{
    OsHandle event = OsCreateEvent(true, true, args[0].c_str());
    if (!event || !SetNamed(args[1])) return 1;
    Linger();
    return 2;
}
test::HelperRegistration g_holdEvent("sync-hold-event", &HoldEventHelper);

// args: event to wait for, event to set then.
int RelayEventHelper(const std::vector<std::string> &args)
{
    OsHandle wait = OsOpenEvent(OS_EVENT_ALL_ACCESS, args[0].c_str());
    if (OsWaitForSingleObject(wait, HELPER_WAIT_MS) != OS_WAIT_OBJECT_0) return 1;
    return SetNamed(args[1]) ? 0 : 2;
}
test::HelperRegistration g_relay("sync-relay-event", &RelayEventHelper);

// A named manual-reset event that starts unsignalled, for talking to helpers.
struct NamedSignal {
    std::string name;
    OsHandle handle;
    explicit NamedSignal(const std::string &n) : name(n), handle(OsCreateEvent(true, false, n.c_str())) {}
    ~NamedSignal() { OsCloseHandle(handle); }
    uint32_t Wait(uint32_t ms = HELPER_WAIT_MS) const { return OsWaitForSingleObject(handle, ms); }
};

// A helper that is killed and awaited when the test ends, whatever happened.
struct Helper {
    OsHandle process;
    Helper(const std::string &name, const std::vector<std::string> &args) : process(test::StartHelper(name, args)) {}
    ~Helper()
    {
        if (!process) return;
        if (!test::WaitProcess(process, 0)) OsTerminateProcess(process);
        test::WaitProcess(process, HELPER_WAIT_MS);
        OsCloseHandle(process);
    }
};

uint32_t WaitOn(OsHandle handle, uint32_t ms) { return OsWaitForSingleObject(handle, ms); }

// Runs `body` on another thread and waits for it.
void OnOtherThread(const std::function<void()> &body) { std::thread(body).join(); }

}  // namespace

// ---------------------------------------------------------------------------
TEST(SyncHandles, NullIsHarmlessAndInvalidHandlesAreRefused)
{
    EXPECT_TRUE(OsCloseHandle(nullptr));

    OsSetLastError(0);
    EXPECT_FALSE(OsCloseHandle(BOGUS_HANDLE));
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);

    OsHandle event = OsCreateEvent(true, false, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(OsCloseHandle(event));
    EXPECT_FALSE(OsCloseHandle(event));  // closed twice
    EXPECT_EQ(OsWaitForSingleObject(event, 0), OS_WAIT_FAILED);

    EXPECT_EQ(OsWaitForSingleObject(nullptr, 0), OS_WAIT_FAILED);
    OsSetLastError(0);
    EXPECT_EQ(OsWaitForSingleObject(BOGUS_HANDLE, 0), OS_WAIT_FAILED);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(OsSetEvent(BOGUS_HANDLE));
    EXPECT_FALSE(OsReleaseMutex(BOGUS_HANDLE));
    EXPECT_FALSE(OsReleaseSemaphore(BOGUS_HANDLE, 1, nullptr));
    EXPECT_FALSE(OsSetWaitableTimer(BOGUS_HANDLE, DueInMs(10), 0));
}

// ---------------------------------------------------------------------------
TEST(SyncMutex, IsRecursiveAndOwnedByOneThread)
{
    OsHandle mutex = OsCreateMutex(true, nullptr, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_OBJECT_0);    // again, by its owner
    EXPECT_EQ(WaitOn(mutex, 100), OS_WAIT_OBJECT_0);  // and once more, timed

    OnOtherThread([&] {
        EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_TIMEOUT);
        EXPECT_EQ(WaitOn(mutex, 50), OS_WAIT_TIMEOUT);
        OsSetLastError(0);
        EXPECT_FALSE(OsReleaseMutex(mutex));
        EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_OWNER);
    });

    // Three acquisitions, three releases; a fourth is refused.
    EXPECT_TRUE(OsReleaseMutex(mutex));
    EXPECT_TRUE(OsReleaseMutex(mutex));
    EXPECT_TRUE(OsReleaseMutex(mutex));
    OsSetLastError(0);
    EXPECT_FALSE(OsReleaseMutex(mutex));
    EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_OWNER);

    OnOtherThread([&] {
        EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_OBJECT_0);
        EXPECT_TRUE(OsReleaseMutex(mutex));
    });
    EXPECT_TRUE(OsCloseHandle(mutex));
}

TEST(SyncMutex, OwnerThreadEndingAbandonsItToTheNextWaiter)
{
    OsHandle mutex = OsCreateMutex(false, nullptr, nullptr);
    ASSERT_NE(mutex, nullptr);
    OnOtherThread([&] { EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_OBJECT_0); });  // never released

    EXPECT_EQ(WaitOn(mutex, 5000), OS_WAIT_ABANDONED_0);
    EXPECT_TRUE(OsReleaseMutex(mutex));
    // Usable afterwards, by anyone.
    OnOtherThread([&] {
        EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_OBJECT_0);
        EXPECT_TRUE(OsReleaseMutex(mutex));
    });
    EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(OsReleaseMutex(mutex));
    OsCloseHandle(mutex);
}

TEST(SyncMutex, ClosingAnOwnedMutexLeavesOtherMutexesWorking)
{
    // The owner's bookkeeping must not point into a mutex that went away.
    OsHandle owned = OsCreateMutex(true, nullptr, nullptr);
    OsHandle named = OsCreateMutex(true, "ClosedWhileOwned", nullptr);
    OsHandle other = OsCreateMutex(false, nullptr, nullptr);
    ASSERT_TRUE(owned && named && other);
    EXPECT_TRUE(OsCloseHandle(owned));
    EXPECT_TRUE(OsCloseHandle(named));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitOn(other, 0), OS_WAIT_OBJECT_0);
        EXPECT_TRUE(OsReleaseMutex(other));
    }
    OsCloseHandle(other);
}

TEST(SyncMutex, NamedMutexReportsExistenceAndDoesNotOwnAnExistingOne)
{
    // Asking does not make it exist.
    EXPECT_FALSE(OsNamedMutexExists("Guard"));
    bool existed = true;
    OsHandle first = OsCreateMutex(true, "Guard", &existed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(OsNamedMutexExists("Guard"));
    EXPECT_EQ(OsGetLastError(), OS_ERROR_SUCCESS);

    OsHandle second = OsCreateMutex(true, "Guard", &existed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_ALREADY_EXISTS);

    // One mutex, owned once (by the first creation): one release, not two.
    EXPECT_TRUE(OsReleaseMutex(second));
    EXPECT_FALSE(OsReleaseMutex(first));
    EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_OWNER);

    OnOtherThread([&] { EXPECT_EQ(WaitOn(second, 0), OS_WAIT_OBJECT_0); });  // abandoned by that thread
    EXPECT_EQ(WaitOn(first, 1000), OS_WAIT_ABANDONED_0);
    EXPECT_TRUE(OsReleaseMutex(first));

    // Gone with its last handle: the next creation makes, and owns, a new one.
    OsCloseHandle(first);
    EXPECT_TRUE(OsNamedMutexExists("Guard"));
    OsCloseHandle(second);
    EXPECT_FALSE(OsNamedMutexExists("Guard"));
    OsHandle third = OsCreateMutex(true, "Guard", &existed);
    ASSERT_NE(third, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(OsReleaseMutex(third));
    OsCloseHandle(third);
}

TEST(SyncMutexProcesses, TwoProcessesTakeTurnsUnderTheMutex)
{
    const int rounds = 200;
    std::string counter = test::JoinPath(test::NewDir("count"), "counter");
    ASSERT_TRUE(test::WriteFileBytes(counter, "0"));
    NamedSignal doneA("CountDoneA"), doneB("CountDoneB");
    Helper a("sync-count", {"Counter", counter, std::to_string(rounds), doneA.name});
    Helper b("sync-count", {"Counter", counter, std::to_string(rounds), doneB.name});
    ASSERT_TRUE(a.process && b.process);
    ASSERT_EQ(doneA.Wait(60000), OS_WAIT_OBJECT_0);
    ASSERT_EQ(doneB.Wait(60000), OS_WAIT_OBJECT_0);
    std::string text;
    ASSERT_TRUE(test::ReadFileBytes(counter, &text));
    EXPECT_EQ(text, std::to_string(2 * rounds));  // no increment lost
}

namespace {

// A helper process takes the named mutex; we cannot while it holds it, and
// get it when it releases it.
void ExpectHandover(OsHandle mutex, const std::string &name)
{
    NamedSignal ready(name + "Ready"), release(name + "Release");
    Helper holder("sync-hold-mutex", {name, ready.name, release.name});
    ASSERT_EQ(ready.Wait(), OS_WAIT_OBJECT_0);
    EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_TIMEOUT);
    EXPECT_EQ(WaitOn(mutex, 100), OS_WAIT_TIMEOUT);
    ASSERT_TRUE(OsSetEvent(release.handle));
    EXPECT_EQ(WaitOn(mutex, HELPER_WAIT_MS), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(OsReleaseMutex(mutex));
}

}  // namespace

TEST(SyncMutexProcesses, ReleaseInOneProcessWakesTheWaiterInAnother)
{
    OsHandle mutex = OsCreateMutex(false, "Handover", nullptr);
    ASSERT_NE(mutex, nullptr);
    ExpectHandover(mutex, "Handover");
    OsCloseHandle(mutex);
}

TEST(SyncMutexProcesses, KilledHolderAbandonsItAndItStaysUsable)
{
    OsHandle mutex = OsCreateMutex(false, "Doomed", nullptr);
    ASSERT_NE(mutex, nullptr);
    {
        NamedSignal ready("DoomedReady");
        Helper holder("sync-hold-mutex", {"Doomed", ready.name});
        ASSERT_EQ(ready.Wait(), OS_WAIT_OBJECT_0);
        EXPECT_EQ(WaitOn(mutex, 0), OS_WAIT_TIMEOUT);
        ASSERT_TRUE(OsTerminateProcess(holder.process));
        ASSERT_TRUE(test::WaitProcess(holder.process, HELPER_WAIT_MS));
    }
    EXPECT_EQ(WaitOn(mutex, HELPER_WAIT_MS), OS_WAIT_ABANDONED_0);
    EXPECT_TRUE(OsReleaseMutex(mutex));
    ExpectHandover(mutex, "Doomed");  // usable by the next process, in the ordinary way
    OsCloseHandle(mutex);
}

// ---------------------------------------------------------------------------
TEST(SyncEvent, ManualResetStaysSignalledUntilReset)
{
    OsHandle event = OsCreateEvent(true, false, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT);
    EXPECT_TRUE(OsSetEvent(event));
    EXPECT_TRUE(OsSetEvent(event));
    EXPECT_EQ(WaitOn(event, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(WaitOn(event, 0), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(OsResetEvent(event));
    EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT);
    OsCloseHandle(event);

    OsHandle initiallySet = OsCreateEvent(true, true, nullptr);
    EXPECT_EQ(WaitOn(initiallySet, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(WaitOn(initiallySet, 0), OS_WAIT_OBJECT_0);
    OsCloseHandle(initiallySet);
}

// Both kinds of auto-reset event: the ordinary one and the one only ever
// waited on alone.
const struct AutoResetKind {
    const char *name;
    OsHandle (*make)();
} AUTO_RESET_KINDS[] = {
    {"event", [] { return OsCreateEvent(false, false, nullptr); }},
    {"single-wait event", [] { return OsCreateSingleWaitEvent(); }},
};

TEST(SyncEvent, AutoResetIsConsumedByOneWait)
{
    for (const AutoResetKind &kind : AUTO_RESET_KINDS) {
        SCOPED_TRACE(kind.name);
        OsHandle event = kind.make();
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT);
        EXPECT_TRUE(OsSetEvent(event));
        EXPECT_TRUE(OsSetEvent(event));  // two sets, one signal
        EXPECT_EQ(WaitOn(event, 0), OS_WAIT_OBJECT_0);
        EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT);
        EXPECT_TRUE(OsSetEvent(event));
        EXPECT_TRUE(OsResetEvent(event));
        EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT);

        // A blocked waiter is woken, and takes the signal with it.
        std::atomic<uint32_t> got{OS_WAIT_FAILED};
        std::thread waiter([&] { got = WaitOn(event, OS_INFINITE); });
        EXPECT_TRUE(OsSetEvent(event));
        waiter.join();
        EXPECT_EQ(got.load(), OS_WAIT_OBJECT_0);
        EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT);

        // A wait that ran out leaves the event as it was: the next set is
        // taken by the next wait, and only by it.
        auto start = Clock::now();
        EXPECT_EQ(WaitOn(event, 40), OS_WAIT_TIMEOUT);
        EXPECT_GE(MsSince(start), 35);
        EXPECT_TRUE(OsSetEvent(event));
        EXPECT_EQ(WaitOn(event, 10000), OS_WAIT_OBJECT_0);
        EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT);

        // Two waiters, two sets: each set wakes one, none is lost to the
        // other. A reset while they wait does not keep a later set from them.
        std::atomic<int> woken{0};
        OsHandle oneWoke = OsCreateEvent(false, false, nullptr);
        auto wait = [&] {
            if (WaitOn(event, 10000) == OS_WAIT_OBJECT_0) ++woken;
            OsSetEvent(oneWoke);
        };
        std::thread first(wait), second(wait);
        EXPECT_TRUE(OsResetEvent(event));
        EXPECT_TRUE(OsSetEvent(event));
        EXPECT_EQ(WaitOn(oneWoke, 10000), OS_WAIT_OBJECT_0);
        EXPECT_TRUE(OsSetEvent(event));
        first.join();
        second.join();
        EXPECT_EQ(woken.load(), 2);
        OsCloseHandle(oneWoke);
        OsCloseHandle(event);
    }
}

// Two threads hand a turn back and forth, each waking the other and then
// waiting for its answer. A wake-up lost between a waiter's look at the
// event and its sleep leaves the set to be found only when the wait runs
// out: a round that lasts the whole wait.
TEST(SyncEvent, AutoResetHandOverLosesNoWakeUp)
{
    const int ROUNDS = 20000;
    const uint32_t WAIT_MS = 5000;
    for (const AutoResetKind &kind : AUTO_RESET_KINDS) {
        SCOPED_TRACE(kind.name);
        OsHandle ping = kind.make(), pong = kind.make();
        ASSERT_NE(ping, nullptr);
        ASSERT_NE(pong, nullptr);
        std::atomic<bool> stop{false};
        std::thread partner([&] {
            while (WaitOn(ping, WAIT_MS) == OS_WAIT_OBJECT_0 && !stop) OsSetEvent(pong);
        });
        int rounds = 0;
        for (; rounds < ROUNDS; ++rounds) {
            OsSetEvent(ping);
            auto start = Clock::now();
            if (WaitOn(pong, WAIT_MS) != OS_WAIT_OBJECT_0 || MsSince(start) >= WAIT_MS - 100) break;
        }
        stop = true;
        OsSetEvent(ping);
        partner.join();
        EXPECT_EQ(rounds, ROUNDS);
        OsCloseHandle(ping);
        OsCloseHandle(pong);
    }
}

TEST(SyncNamedEvent, ExistsExactlyWhileHeldAndStartsClean)
{
    EXPECT_EQ(OsOpenEvent(OS_EVENT_ALL_ACCESS, "Flag"), nullptr);

    OsHandle created = OsCreateEvent(true, false, "Flag");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_SUCCESS);
    OsHandle opened = OsOpenEvent(OS_EVENT_ALL_ACCESS, "Flag");
    ASSERT_NE(opened, nullptr);

    EXPECT_TRUE(OsSetEvent(opened));
    EXPECT_EQ(WaitOn(created, 0), OS_WAIT_OBJECT_0);
    // Creating it again opens it and leaves its state alone.
    OsHandle again = OsCreateEvent(true, false, "Flag");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitOn(again, 0), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(OsResetEvent(again));
    EXPECT_EQ(WaitOn(opened, 0), OS_WAIT_TIMEOUT);
    EXPECT_TRUE(OsSetEvent(created));

    OsCloseHandle(created);
    OsCloseHandle(again);
    EXPECT_EQ(WaitOn(opened, 0), OS_WAIT_OBJECT_0);  // still held, still set
    OsCloseHandle(opened);

    // The signal went with the last holder.
    EXPECT_EQ(OsOpenEvent(OS_EVENT_ALL_ACCESS, "Flag"), nullptr);
    OsHandle fresh = OsCreateEvent(true, false, "Flag");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_SUCCESS);
    EXPECT_EQ(WaitOn(fresh, 0), OS_WAIT_TIMEOUT);
    OsCloseHandle(fresh);
}

TEST(SyncNamedEvent, FreshEventsStartUnsignalledDespiteConcurrentProbes)
{
    std::atomic<bool> stop{false};
    std::thread prober([&] {
        while (!stop) OsCloseHandle(OsOpenEvent(OS_EVENT_MODIFY_STATE, "Probed"));
    });
    int fresh = 0;
    for (int i = 0; i < 300; ++i) {
        OsHandle event = OsCreateEvent(true, false, "Probed");
        ASSERT_NE(event, nullptr);
        if (OsGetLastError() != OS_ERROR_ALREADY_EXISTS) {
            ++fresh;
            EXPECT_EQ(WaitOn(event, 0), OS_WAIT_TIMEOUT) << "round " << i;
        }
        OsSetEvent(event);
        OsCloseHandle(event);
    }
    stop = true;
    prober.join();
    EXPECT_GT(fresh, 0);
}

TEST(SyncNamedEventProcesses, SetInOneProcessWakesAnother)
{
    NamedSignal go("RelayGo"), done("RelayDone");
    Helper relay("sync-relay-event", {go.name, done.name});
    ASSERT_NE(relay.process, nullptr);
    EXPECT_EQ(done.Wait(50), OS_WAIT_TIMEOUT);
    ASSERT_TRUE(OsSetEvent(go.handle));
    EXPECT_EQ(done.Wait(), OS_WAIT_OBJECT_0);
}

TEST(SyncNamedEventProcesses, EventOfAKilledHolderNoLongerExists)
{
    NamedSignal ready("HeldReady");
    Helper holder("sync-hold-event", {"Held", ready.name});
    ASSERT_EQ(ready.Wait(), OS_WAIT_OBJECT_0);
    OsHandle seen = OsOpenEvent(OS_EVENT_ALL_ACCESS, "Held");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(WaitOn(seen, 0), OS_WAIT_OBJECT_0);
    OsCloseHandle(seen);

    ASSERT_TRUE(OsTerminateProcess(holder.process));
    ASSERT_TRUE(test::WaitProcess(holder.process, HELPER_WAIT_MS));
    EXPECT_EQ(OsOpenEvent(OS_EVENT_ALL_ACCESS, "Held"), nullptr);
    OsHandle fresh = OsCreateEvent(true, false, "Held");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_SUCCESS);
    EXPECT_EQ(WaitOn(fresh, 0), OS_WAIT_TIMEOUT);
    OsCloseHandle(fresh);
}

// ---------------------------------------------------------------------------
TEST(SyncSemaphore, RefusesBadCountsAndReleasesPastTheMaximum)
{
    const int32_t bad[][2] = {{-1, 1}, {2, 1}, {0, 0}, {0, -1}};
    for (const auto &counts : bad) {
        OsSetLastError(0);
        EXPECT_EQ(OsCreateSemaphore(counts[0], counts[1]), nullptr) << counts[0] << "/" << counts[1];
        EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_PARAMETER);
    }

    OsHandle semaphore = OsCreateSemaphore(2, 3);
    ASSERT_NE(semaphore, nullptr);
    int32_t previous = -1;
    EXPECT_FALSE(OsReleaseSemaphore(semaphore, 2, &previous));  // 4 > 3
    EXPECT_EQ(OsGetLastError(), OS_ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    // Windows refuses a release of 0; wine takes it as a no-op (a known wine
    // difference), which still leaves the count unchanged.
    if (!OsRunningUnderWine()) {
        EXPECT_FALSE(OsReleaseSemaphore(semaphore, 0, nullptr));
    }
    EXPECT_TRUE(OsReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 2);
    EXPECT_FALSE(OsReleaseSemaphore(semaphore, 1, nullptr));  // at the maximum
    EXPECT_EQ(OsGetLastError(), OS_ERROR_TOO_MANY_POSTS);

    // The refused releases changed nothing: exactly three counts to take.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitOn(semaphore, 0), OS_WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitOn(semaphore, 0), OS_WAIT_TIMEOUT);
    EXPECT_TRUE(OsReleaseSemaphore(semaphore, 3, &previous));
    EXPECT_EQ(previous, 0);
    OsCloseHandle(semaphore);
}

TEST(SyncSemaphore, RacingWaitersEachTakeOneCount)
{
    const int threads = 4, perThread = 250;
    OsHandle semaphore = OsCreateSemaphore(0, 100);
    ASSERT_NE(semaphore, nullptr);
    std::atomic<int> taken{0}, failures{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < threads; ++t)
        waiters.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                if (WaitOn(semaphore, OS_INFINITE) == OS_WAIT_OBJECT_0) ++taken;
                else ++failures;
            }
        });
    for (int released = 0; released < threads * perThread;) {
        if (OsReleaseSemaphore(semaphore, 1, nullptr)) ++released;
        else OsSleep(1);  // at the maximum: let the waiters catch up
    }
    for (std::thread &w : waiters) w.join();
    EXPECT_EQ(taken.load(), threads * perThread);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(WaitOn(semaphore, 0), OS_WAIT_TIMEOUT);
    OsCloseHandle(semaphore);
}

TEST(SyncSemaphore, RacingReleasersStopExactlyAtTheMaximum)
{
    const int threads = 4, tries = 500, maximum = 100;
    OsHandle semaphore = OsCreateSemaphore(0, maximum);
    ASSERT_NE(semaphore, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> releasers;
    for (int t = 0; t < threads; ++t)
        releasers.emplace_back([&] {
            for (int i = 0; i < tries; ++i)
                if (OsReleaseSemaphore(semaphore, 1, nullptr)) ++released;
        });
    for (std::thread &r : releasers) r.join();
    EXPECT_EQ(released.load(), maximum);
    int taken = 0;
    while (taken <= maximum && WaitOn(semaphore, 0) == OS_WAIT_OBJECT_0) ++taken;
    EXPECT_EQ(taken, maximum);  // every count counted was posted, and no more
    int32_t previous = -1;
    EXPECT_TRUE(OsReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 0);
    OsCloseHandle(semaphore);
}

// ---------------------------------------------------------------------------
TEST(SyncWaitMultiple, LowestIndexWinsAndOnlyItIsConsumed)
{
    OsHandle autoEvent = OsCreateEvent(false, true, nullptr);
    OsHandle semaphore = OsCreateSemaphore(2, 5);
    OsHandle manual = OsCreateEvent(true, true, nullptr);
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_TRUE(autoEvent && semaphore && manual && timer);
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(1), 0));
    OsHandle set[] = {autoEvent, semaphore, manual, timer};

    EXPECT_EQ(OsWaitForMultipleObjects(4, set, 1000), OS_WAIT_OBJECT_0 + 0);
    EXPECT_EQ(OsWaitForMultipleObjects(4, set, 1000), OS_WAIT_OBJECT_0 + 1);
    EXPECT_EQ(OsWaitForMultipleObjects(4, set, 1000), OS_WAIT_OBJECT_0 + 1);
    EXPECT_EQ(OsWaitForMultipleObjects(4, set, 1000), OS_WAIT_OBJECT_0 + 2);
    EXPECT_EQ(OsWaitForMultipleObjects(4, set, 1000), OS_WAIT_OBJECT_0 + 2);  // manual: not consumed
    EXPECT_TRUE(OsResetEvent(manual));
    EXPECT_EQ(OsWaitForMultipleObjects(4, set, 5000), OS_WAIT_OBJECT_0 + 3);
    EXPECT_EQ(OsWaitForMultipleObjects(4, set, 50), OS_WAIT_TIMEOUT);  // the expiry is gone too

    int32_t previous = -1;
    EXPECT_TRUE(OsReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 0);  // two waits took exactly its two counts
    for (OsHandle h : set) OsCloseHandle(h);
}

TEST(SyncWaitMultiple, WakesForTheMemberSignalledLaterAndTimesOut)
{
    OsHandle first = OsCreateEvent(false, false, nullptr);
    OsHandle second = OsCreateEvent(false, false, nullptr);
    OsHandle set[] = {first, second};

    Clock::time_point start = Clock::now();
    EXPECT_EQ(OsWaitForMultipleObjects(2, set, 100), OS_WAIT_TIMEOUT);
    EXPECT_GE(MsSince(start), 90);

    std::atomic<uint32_t> got{OS_WAIT_FAILED};
    std::thread waiter([&] { got = OsWaitForMultipleObjects(2, set, OS_INFINITE); });
    EXPECT_TRUE(OsSetEvent(second));
    waiter.join();
    EXPECT_EQ(got.load(), OS_WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitOn(second, 0), OS_WAIT_TIMEOUT);
    OsCloseHandle(first);
    OsCloseHandle(second);
}

TEST(SyncWaitMultiple, BadSetsFailWithoutConsumingAnything)
{
    OsHandle signalled = OsCreateEvent(false, true, nullptr);
    OsHandle closed = OsCreateEvent(true, true, nullptr);
    OsCloseHandle(closed);
    const std::vector<std::vector<OsHandle>> sets = {
        {signalled, BOGUS_HANDLE}, {signalled, nullptr}, {signalled, closed}};
    for (const auto &set : sets) {
        OsSetLastError(0);
        EXPECT_EQ(OsWaitForMultipleObjects(static_cast<uint32_t>(set.size()), set.data(), 0), OS_WAIT_FAILED);
        EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
    }
    std::vector<OsHandle> tooMany(OS_MAXIMUM_WAIT_OBJECTS + 1, signalled);
    EXPECT_EQ(OsWaitForMultipleObjects(0, tooMany.data(), 0), OS_WAIT_FAILED);
    EXPECT_EQ(OsWaitForMultipleObjects(OS_MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), 0), OS_WAIT_FAILED);

    EXPECT_EQ(WaitOn(signalled, 0), OS_WAIT_OBJECT_0);  // still there for us
    OsCloseHandle(signalled);
}

TEST(SyncWaitMultiple, SixtyFourMembersAreAccepted)
{
    std::vector<OsHandle> events;
    for (uint32_t i = 0; i < OS_MAXIMUM_WAIT_OBJECTS; ++i) events.push_back(OsCreateEvent(false, false, nullptr));
    EXPECT_TRUE(OsSetEvent(events.back()));
    EXPECT_EQ(OsWaitForMultipleObjects(OS_MAXIMUM_WAIT_OBJECTS, events.data(), 1000),
              OS_WAIT_OBJECT_0 + OS_MAXIMUM_WAIT_OBJECTS - 1);
    for (OsHandle e : events) OsCloseHandle(e);
}

// Two threads hand a turn back and forth through semaphores, each waiting
// in a multiple wait, so that every release races the other side's way to
// sleep: a wake-up lost there leaves a wait to run out.
TEST(SyncWaitMultiple, ReleasesRacingTheWaitersSleepLoseNoWakeUp)
{
    OsHandle never = OsCreateEvent(true, false, nullptr);
    OsHandle ping = OsCreateSemaphore(0, 1);
    OsHandle pong = OsCreateSemaphore(0, 1);
    ASSERT_TRUE(never && ping && pong);
    const int rounds = 3000;
    std::atomic<int> answered{0};
    std::thread other([&] {
        OsHandle set[] = {never, ping};
        for (int i = 0; i < rounds; ++i) {
            if (OsWaitForMultipleObjects(2, set, HELPER_WAIT_MS) != OS_WAIT_OBJECT_0 + 1) return;
            ++answered;
            OsReleaseSemaphore(pong, 1, nullptr);
        }
    });
    OsHandle set[] = {never, pong};
    int round = 0;
    for (; round < rounds; ++round) {
        if (!OsReleaseSemaphore(ping, 1, nullptr)) break;
        if (OsWaitForMultipleObjects(2, set, HELPER_WAIT_MS) != OS_WAIT_OBJECT_0 + 1) break;
    }
    OsSetEvent(never);  // frees the other side should it wait still
    other.join();
    EXPECT_EQ(round, rounds);
    EXPECT_EQ(answered.load(), rounds);
    for (OsHandle h : {never, ping, pong}) OsCloseHandle(h);
}

// A member set while the waiter sleeps outranks a count released right
// after it, whatever wakes the waiter first.
TEST(SyncWaitMultiple, MemberSetJustBeforeACountOutranksIt)
{
    OsHandle autoEvent = OsCreateEvent(false, false, nullptr);
    OsHandle named = OsCreateEvent(true, false, "AheadOfCount");
    OsHandle semaphore = OsCreateSemaphore(0, 10);
    ASSERT_TRUE(autoEvent && named && semaphore);
    for (OsHandle ahead : {autoEvent, named}) {
        OsHandle set[] = {ahead, semaphore};
        int wrong = 0;
        for (int round = 0; round < 300 && wrong == 0; ++round) {
            std::atomic<uint32_t> got{OS_WAIT_FAILED};
            std::atomic<bool> waiting{false};
            std::thread waiter([&] {
                waiting = true;
                got = OsWaitForMultipleObjects(2, set, HELPER_WAIT_MS);
            });
            while (!waiting) std::this_thread::yield();
            OsSetEvent(ahead);
            OsReleaseSemaphore(semaphore, 1, nullptr);
            waiter.join();
            if (got.load() != OS_WAIT_OBJECT_0) ++wrong;
            OsResetEvent(ahead);
            if (OsWaitForMultipleObjects(2, set, HELPER_WAIT_MS) != OS_WAIT_OBJECT_0 + 1) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
    }
    for (OsHandle h : {autoEvent, named, semaphore}) OsCloseHandle(h);
}

// Members that nothing in this process sets wake a waiter that sleeps
// beside a semaphore: a timer coming due, an event another process sets,
// that process's end.
TEST(SyncWaitMultipleProcesses, TimerOtherProcessAndItsEndWakeASleepingWaiter)
{
    OsHandle semaphore = OsCreateSemaphore(0, 1);
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_TRUE(semaphore && timer);
    // Each wait must be woken, not find its member in the last look when
    // its time runs out.
    auto wokenFor = [](uint32_t count, const OsHandle *set, uint32_t index) {
        Clock::time_point start = Clock::now();
        uint32_t got = OsWaitForMultipleObjects(count, set, HELPER_WAIT_MS);
        return got == OS_WAIT_OBJECT_0 + index && MsSince(start) < HELPER_WAIT_MS / 2;
    };
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(50), 0));
    OsHandle timerSet[] = {semaphore, timer};
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(wokenFor(2, timerSet, 1));
    EXPECT_GE(MsSince(start), 40);

    NamedSignal go("WakeGo"), done("WakeDone");
    Helper relay("sync-relay-event", {go.name, done.name});
    ASSERT_NE(relay.process, nullptr);
    OsHandle eventSet[] = {semaphore, done.handle};
    EXPECT_EQ(OsWaitForMultipleObjects(2, eventSet, 50), OS_WAIT_TIMEOUT);
    std::thread setter([&] { OsSetEvent(go.handle); });
    EXPECT_TRUE(wokenFor(2, eventSet, 1));
    setter.join();
    // The relay ends once it has set the event; the ended process stays
    // signalled, wait after wait, while the count still comes first.
    OsHandle endSet[] = {semaphore, relay.process};
    EXPECT_TRUE(wokenFor(2, endSet, 1));
    EXPECT_TRUE(wokenFor(2, endSet, 1));
    ASSERT_TRUE(OsReleaseSemaphore(semaphore, 1, nullptr));
    EXPECT_EQ(OsWaitForMultipleObjects(2, endSet, HELPER_WAIT_MS), OS_WAIT_OBJECT_0);
    OsCloseHandle(timer);
    OsCloseHandle(semaphore);
}

// ---------------------------------------------------------------------------
TEST(SyncTimer, FirstExpiryThenPeriod)
{
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(WaitOn(timer, 0), OS_WAIT_TIMEOUT);  // not armed
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(100), 40));
    EXPECT_EQ(WaitOn(timer, 0), OS_WAIT_TIMEOUT);
    ASSERT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);
    EXPECT_GE(MsSince(start), 90);
    // Each wait takes one expiry; the k-th comes no earlier than due + (k-1) periods.
    ASSERT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);
    ASSERT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);
    EXPECT_GE(MsSince(start), 90 + 2 * 40);
    EXPECT_TRUE(OsCancelWaitableTimer(timer));
    EXPECT_EQ(WaitOn(timer, 150), OS_WAIT_TIMEOUT);
    OsCloseHandle(timer);
}

TEST(SyncTimer, OneShotFiresOnceAndReArmingReplaces)
{
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(30), 0));
    EXPECT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(WaitOn(timer, 150), OS_WAIT_TIMEOUT);

    // A later, nearer arming replaces a far one ...
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(60000), 0));
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(30), 0));
    EXPECT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);
    // ... and a far one a near one.
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(30), 0));
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(60000), 0));
    EXPECT_EQ(WaitOn(timer, 200), OS_WAIT_TIMEOUT);

    // Cancelled before its time: never fires; arming again works.
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(30), 10));
    EXPECT_TRUE(OsCancelWaitableTimer(timer));
    EXPECT_EQ(WaitOn(timer, 200), OS_WAIT_TIMEOUT);
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(10), 0));
    EXPECT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);
    OsCloseHandle(timer);
}

TEST(SyncTimer, NegativePeriodIsRefusedAndChangesNothing)
{
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(OsSetWaitableTimer(timer, DueInMs(50), 0));
    // Windows refuses a negative period; wine accepts it and re-arms (a
    // known wine difference), so the wine leg cannot check this rule.
    if (OsRunningUnderWine()) GTEST_SKIP() << "wine accepts a negative timer period";
    for (int32_t period : {-1, -30000, INT32_MIN}) {
        OsSetLastError(0);
        EXPECT_FALSE(OsSetWaitableTimer(timer, DueInMs(10), period)) << period;
        EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);  // the earlier arming holds
    EXPECT_EQ(WaitOn(timer, 150), OS_WAIT_TIMEOUT);
    OsCloseHandle(timer);
}

TEST(SyncTimer, ZeroAndAbsoluteDueTimes)
{
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_NE(timer, nullptr);
    // Due at once, then periodic: a zero due time must not disarm it.
    ASSERT_TRUE(OsSetWaitableTimer(timer, 0, 20));
    EXPECT_EQ(WaitOn(timer, 1000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(WaitOn(timer, 1000), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(OsCancelWaitableTimer(timer));
    WaitOn(timer, 0);  // an expiry that came before the cancel

    Clock::time_point start = Clock::now();
    ASSERT_TRUE(OsSetWaitableTimer(timer, static_cast<int64_t>(OsGetSystemTimeAsFileTime()) + 80 * 10000, 0));
    EXPECT_EQ(WaitOn(timer, 0), OS_WAIT_TIMEOUT);
    EXPECT_EQ(WaitOn(timer, 5000), OS_WAIT_OBJECT_0);
    EXPECT_GE(MsSince(start), 60);

    ASSERT_TRUE(OsSetWaitableTimer(timer, static_cast<int64_t>(OsGetSystemTimeAsFileTime()) - 10000000, 0));
    EXPECT_EQ(WaitOn(timer, 1000), OS_WAIT_OBJECT_0);  // already past: due at once
    OsCloseHandle(timer);
}

// ---------------------------------------------------------------------------
namespace {

struct Gate {
    OsHandle open = OsCreateEvent(true, false, nullptr);
    OsHandle done = OsCreateEvent(true, false, nullptr);
    std::atomic<bool> ran{false};
    ~Gate()
    {
        OsCloseHandle(open);
        OsCloseHandle(done);
    }
};

uint32_t GatedProc(void *argument)
{
    auto *gate = static_cast<Gate *>(argument);
    OsWaitForSingleObject(gate->open, OS_INFINITE);
    gate->ran = true;
    OsSetEvent(gate->done);
    return 7;
}

}  // namespace

TEST(SyncThread, HandleIsSignalledWhenTheThreadEnds)
{
    Gate gate;
    OsHandle thread = OsCreateThread(&GatedProc, &gate);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitOn(thread, 50), OS_WAIT_TIMEOUT);
    EXPECT_FALSE(gate.ran);
    ASSERT_TRUE(OsSetEvent(gate.open));
    EXPECT_EQ(WaitOn(thread, 10000), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(gate.ran);
    EXPECT_EQ(WaitOn(thread, 0), OS_WAIT_OBJECT_0);  // and stays so
    OsHandle set[] = {gate.open, thread};
    EXPECT_TRUE(OsResetEvent(gate.open));
    EXPECT_EQ(OsWaitForMultipleObjects(2, set, 0), OS_WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(OsCloseHandle(thread));
}

TEST(SyncThread, ClosingTheHandleOfARunningThreadIsSafe)
{
    Gate gate;
    OsHandle thread = OsCreateThread(&GatedProc, &gate);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(OsCloseHandle(thread));
    ASSERT_TRUE(OsSetEvent(gate.open));
    EXPECT_EQ(WaitOn(gate.done, 10000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(OsCreateThread(nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
TEST(SyncFaults, InjectedFaultFailsTheCallOnceWithItsError)
{
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_NE(timer, nullptr);
    struct Case {
        OsFaultPoint point;
        std::function<OsHandle()> make;  // null on failure; a handle to close otherwise
    };
    const Case cases[] = {
        {OS_FAULT_CREATE_MUTEX, [] { return OsCreateMutex(false, nullptr, nullptr); }},
        {OS_FAULT_CREATE_MUTEX, [] { return OsCreateMutex(true, "FaultMutex", nullptr); }},
        {OS_FAULT_CREATE_EVENT, [] { return OsCreateEvent(true, false, nullptr); }},
        {OS_FAULT_CREATE_EVENT, [] { return OsCreateEvent(true, false, "FaultEvent"); }},
        {OS_FAULT_CREATE_EVENT, [] { return OsCreateSingleWaitEvent(); }},
        {OS_FAULT_CREATE_SEMAPHORE, [] { return OsCreateSemaphore(0, 1); }},
        {OS_FAULT_CREATE_TIMER, [] { return OsCreateWaitableTimer(); }},
        {OS_FAULT_CREATE_THREAD, [] { return OsCreateThread([](void *) -> uint32_t { return 0; }, nullptr); }},
        {OS_FAULT_SET_TIMER,
         [&] { return OsSetWaitableTimer(timer, DueInMs(60000), 0) ? OsCreateEvent(true, false, nullptr) : nullptr; }},
    };
    for (const Case &c : cases) {
        OsInjectFault(c.point, 1, OS_ERROR_NOT_ENOUGH_MEMORY);
        OsHandle first = c.make();
        EXPECT_NE(first, nullptr) << c.point;
        OsSetLastError(0);
        EXPECT_EQ(c.make(), nullptr) << c.point;
        EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_ENOUGH_MEMORY) << c.point;
        OsHandle third = c.make();
        EXPECT_NE(third, nullptr) << c.point;
        if (c.point == OS_FAULT_CREATE_THREAD) {
            WaitOn(first, 10000);
            WaitOn(third, 10000);
        }
        OsCloseHandle(first);
        OsCloseHandle(third);
    }
    OsClearFaults();
    OsCloseHandle(timer);
}
