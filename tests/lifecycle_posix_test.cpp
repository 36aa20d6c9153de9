// Nothing of the library outlives PXUninitialize: no descriptor, no thread.
#include <gtest/gtest.h>

#include <filesystem>

#include "spine_support.h"
#include "test_support.h"

namespace {

size_t Entries(const char *dir)
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

TEST(Lifecycle, NoDescriptorOrThreadLeftAfterUninitialize)
{
#if defined(RAZOVA_TSAN)
    GTEST_SKIP() << "the race detector keeps a thread of its own in the process";
#endif
    // One round first, so that lazily made process-wide things exist.
    ASSERT_EQ(PXR_OK, PXInitialize(1));
    PXUninitialize();
    ASSERT_TRUE(test::Eventually([] { return Entries("/proc/self/task") == 1; }));
    size_t fds = Entries("/proc/self/fd");
    size_t threads = Entries("/proc/self/task");
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(PXR_OK, PXInitialize(1));
        EXPECT_GT(Entries("/proc/self/fd"), fds);
        // The worker, and the watcher its first wait starts.
        EXPECT_TRUE(test::Eventually([&] { return Entries("/proc/self/task") == threads + 2; }));
        int32_t v = 0;
        PXGetCacheSizeSync(&v);  // one synchronous job through the queue
        PXUninitialize();
        // The worker signals its end just before its thread is gone.
        EXPECT_TRUE(test::Eventually([&] { return Entries("/proc/self/task") == threads; }));
        EXPECT_TRUE(test::Eventually([&] { return Entries("/proc/self/fd") == fds; }));
        EXPECT_EQ(fds, Entries("/proc/self/fd"));
    }
}

}  // namespace
