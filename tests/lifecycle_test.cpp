// Initialisation, teardown and the roles of several instances on a machine.
#include <gtest/gtest.h>

#include "spine_support.h"
#include "state_support.h"
#include "test_support.h"

namespace {

void ExpectNothingHeld()
{
    EXPECT_EQ(nullptr, test::Lifecycle().instanceMutex);
    EXPECT_EQ(nullptr, test::Queue().jobSemaphore);
    EXPECT_EQ(nullptr, test::Queue().jobQueueMutex);
    EXPECT_EQ(nullptr, test::Lifecycle().workerThread);
    EXPECT_EQ(nullptr, test::Lifecycle().shutdownEvent);
    EXPECT_EQ(nullptr, test::Lifecycle().clearCacheEvent);
    EXPECT_EQ(nullptr, test::Lifecycle().saveTimer);
    EXPECT_EQ(nullptr, test::DumpTimer());
    EXPECT_EQ(nullptr, Worker().monitorTimer);
}

TEST(Lifecycle, InitialisationCounter)
{
    EXPECT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    EXPECT_EQ(PXR_OK, PXIsInitialized());
    OsHandle worker = test::Lifecycle().workerThread;

    // A second initialise creates nothing and does not count.
    EXPECT_EQ(PXR_OK, PXInitialize(0));
    EXPECT_EQ(worker, test::Lifecycle().workerThread);
    EXPECT_EQ(1, test::Lifecycle().initCount);

    // One uninitialise tears everything down.
    EXPECT_EQ(PXR_OK, PXUninitialize());
    EXPECT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
    EXPECT_EQ(PXR_NOT_INITIALIZED, PXShutdown(nullptr));
    ExpectNothingHeld();

    // Uninitialising again never drives the counter below 0, so the next
    // initialise really creates everything.
    EXPECT_EQ(PXR_OK, PXUninitialize());
    EXPECT_EQ(0, test::Lifecycle().initCount);
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    EXPECT_NE(nullptr, test::Lifecycle().workerThread);
    EXPECT_EQ(PXR_OK, PXIsInitialized());
    PXUninitialize();
}

TEST(Lifecycle, StringSettingsReleasedAtTeardownOtherSettingsKept)
{
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    ASSERT_TRUE(StoreStringSetting(&LockedSettings()->screenName, "someone"));
    ASSERT_TRUE(test::OnWorker([] { Worker().restartLimit = 9; }));
    PXUninitialize();
    EXPECT_EQ(nullptr, LockedSettings()->screenName);
    EXPECT_EQ(9, Worker().restartLimit);
    Worker().restartLimit = 5;
}

TEST(Lifecycle, SecondInitialiseChangesRoleButKeepsInstanceMutex)
{
    ASSERT_EQ(PXR_OK, PXInitialize(1));
    OsHandle instance = test::Lifecycle().instanceMutex;
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(PXR_OK, PXInitialize(0));
    EXPECT_EQ(0, test::Lifecycle().isPrimary);
    EXPECT_EQ(instance, test::Lifecycle().instanceMutex);
    PXUninitialize();
    EXPECT_EQ(nullptr, test::Lifecycle().instanceMutex);
}

// Every failure point of the creation, walked: the n-th call of each kind
// fails, for n = 0, 1, ... until initialisation gets past every call of that
// kind. Each failure is torn down completely and a later initialise starts
// again from nothing; a new creation step is walked without being listed.
TEST(Lifecycle, EveryFailedCreationStepIsTornDown)
{
    struct Point {
        const char *what;
        OsFaultPoint point;
        int failures[2];  // failure points found as non-primary, as primary
    };
    const Point points[] = {
        {"winsock", OS_FAULT_SOCKET_STARTUP, {1, 1}},
        {"mutexes: Sarvendo (primary), JobQueueMutex", OS_FAULT_CREATE_MUTEX, {1, 2}},
        {"events: shutdown, ClearCacheEvent", OS_FAULT_CREATE_EVENT, {2, 2}},
        {"job semaphore", OS_FAULT_CREATE_SEMAPHORE, {1, 1}},
        {"timers: save, dump", OS_FAULT_CREATE_TIMER, {2, 2}},
        {"save timer arming", OS_FAULT_SET_TIMER, {1, 1}},
        {"worker thread", OS_FAULT_CREATE_THREAD, {1, 1}},
    };
    for (int32_t isPrimary : {0, 1}) {
        for (const Point &p : points) {
            SCOPED_TRACE(std::string(p.what) + (isPrimary ? ", primary" : ", non-primary"));
            int failures = 0;
            for (uint32_t skip = 0; skip < 10; ++skip) {
                OsInjectFault(p.point, skip, OS_ERROR_NOT_ENOUGH_MEMORY);
                PXResult rc = PXInitialize(isPrimary);
                OsClearFaults();
                if (rc == PXR_OK) {
                    PXUninitialize();
                    break;
                }
                ++failures;
                EXPECT_EQ(PXR_FAILED, rc);
                EXPECT_EQ(0, test::Lifecycle().initCount);
                EXPECT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
                ExpectNothingHeld();
                ASSERT_EQ(PXR_OK, PXInitialize(isPrimary));
                PXUninitialize();
            }
            EXPECT_EQ(p.failures[isPrimary], failures);
        }
    }
}

// --- two processes ---------------------------------------------------------

// Initialises as primary, tells the test through the named event args[0],
// then waits for the named event args[1] before it uninitialises.
int PrimaryHolder(const std::vector<std::string> &args)
{
    if (PXInitialize(1) != PXR_OK) return 1;
    OsHandle ready = OsCreateEvent(true, false, args[0].c_str());
    OsHandle release = OsCreateEvent(true, false, args[1].c_str());
    OsSetEvent(ready);
    OsWaitForSingleObject(release, OS_INFINITE);
    PXUninitialize();
    return 0;
}
test::HelperRegistration g_primaryHolder("primary-holder", PrimaryHolder);

TEST(Lifecycle, OnePrimaryPerMachineAndAbandonedInstanceMutexTakenOver)
{
    OsHandle ready = OsCreateEvent(true, false, "test-primary-ready");
    OsHandle release = OsCreateEvent(true, false, "test-primary-release");
    OsHandle holder = test::StartHelper("primary-holder", {"test-primary-ready", "test-primary-release"});
    ASSERT_NE(nullptr, holder);
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(ready, 20000));

    EXPECT_EQ(PXR_FAILED, PXInitialize(1));
    EXPECT_EQ(0, test::Lifecycle().initCount);
    // A non-primary instance may run beside it.
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    PXUninitialize();

    // The holder dies without releasing "Sarvendo": it comes back abandoned.
    ASSERT_TRUE(OsTerminateProcess(holder));
    ASSERT_TRUE(test::WaitProcess(holder, 20000));
    EXPECT_EQ(PXR_OK, PXInitialize(1));
    EXPECT_NE(nullptr, test::Lifecycle().instanceMutex);
    PXUninitialize();

    OsCloseHandle(holder);
    OsCloseHandle(ready);
    OsCloseHandle(release);
}

// Initialises as non-primary and sets its ClearCacheEvent.
int ClearCacheSetter(const std::vector<std::string> &)
{
    if (PXInitialize(0) != PXR_OK) return 1;
    int rc = OsSetEvent(test::Lifecycle().clearCacheEvent) ? 0 : 2;
    PXUninitialize();
    return rc;
}
test::HelperRegistration g_clearCacheSetter("clear-cache-setter", ClearCacheSetter);

TEST(Lifecycle, NonPrimaryInstancesShareClearCacheEvent)
{
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(test::Lifecycle().clearCacheEvent, 0));
    OsHandle setter = test::StartHelper("clear-cache-setter", {});
    ASSERT_NE(nullptr, setter);
    ASSERT_TRUE(test::WaitProcess(setter, 20000));
    // Our worker, not primary, leaves the event alone: it stays signalled.
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(test::Lifecycle().clearCacheEvent, 10000));
    OsCloseHandle(setter);
    PXUninitialize();
}

}  // namespace
