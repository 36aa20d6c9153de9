// A host that breaks the rules: it uninitialises while other threads still
// call exports. Those calls may fail, but nothing may crash, and the
// machine-wide queue mutex must not stay held.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "state_support.h"
#include "test_support.h"

namespace {

class TeardownRace : public test::StateTest {};

// Whether another thread (as another instance would) can take
// "JobQueueMutex" within waitMs.
bool QueueMutexFree(uint32_t waitMs)
{
    bool free = false;
    std::thread other([&] {
        bool existed = false;
        OsHandle mutex = OsCreateMutex(false, "JobQueueMutex", &existed);
        if (!mutex) return;
        if (OsWaitForSingleObject(mutex, waitMs) == OS_WAIT_OBJECT_0) {
            free = true;
            OsReleaseMutex(mutex);
        }
        OsCloseHandle(mutex);
    });
    other.join();
    return free;
}

TEST_F(TeardownRace, ExportsDuringUninitializeFailCleanly)
{
    const int kThreads = 4;
    std::atomic<int> unexpected{0};
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(PXR_OK, PXInitialize(0));
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            // Asynchronous jobs from most threads, synchronous ones (whose
            // callers wait on an event the drain must set) from one.
            callers.emplace_back([&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
                    int32_t size = 0;
                    PXResult rc = t == 0 ? PXGetCacheSizeSync(&size) : PXSetScreenName(nullptr, name.c_str());
                    if (rc != PXR_OK && rc != PXR_FAILED && rc != PXR_NOT_INITIALIZED) ++unexpected;
                    ++calls;
                }
            });
        }
        EXPECT_TRUE(test::Eventually([&] { return calls.load() > 200; }));
        PXUninitialize();
        // The callers go on calling: the mutex is free for everyone else.
        EXPECT_TRUE(QueueMutexFree(2000));
        stop = true;
        for (std::thread &caller : callers) caller.join();
        EXPECT_TRUE(QueueMutexFree(0));
    }
    EXPECT_EQ(0, unexpected.load());
    // And the library works again.
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    int32_t size = -1;
    EXPECT_EQ(PXR_OK, PXGetCacheSizeSync(&size));
    PXUninitialize();
}

}  // namespace
