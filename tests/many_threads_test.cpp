// 64 host threads calling a mix of exports against a running proxy, in
// bursts, with the library uninitialised and initialised again between
// them. Every call returns; every accepted asynchronous call is answered
// exactly once, and never once the library is down; no synchronous call's
// variable changes after the call has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "spine_support.h"
#include "test_support.h"

namespace {

std::atomic<bool> g_up{false};
std::atomic<uint64_t> g_callbacks{0};
std::atomic<uint64_t> g_lateCallbacks{0};

void RAZOVA_CALL Answered(int32_t, int32_t)
{
    if (!g_up.load()) ++g_lateCallbacks;
    ++g_callbacks;
}

// What one synchronous call left in its variables, kept until the end of
// the test so that a late write from the worker would be seen.
struct SyncSlot {
    int32_t value = -7;
    int32_t seen = -7;
    char *buffer = nullptr;
    int32_t length = -7;
    int32_t seenLength = -7;
};

struct ThreadTally {
    uint64_t asyncAccepted = 0;
    uint64_t refused = 0;  // the queue was full: answered PXR_FAILED at once
    uint64_t unexpected = 0;
    uint64_t calls = 0;
    double slowestMs = 0;
};

void Burst(unsigned thread, uint32_t calls, const std::string &dir, std::vector<SyncSlot> *slots, ThreadTally *tally)
{
    uint32_t state = 2654435761u * (thread + 1);
    for (uint32_t i = 0; i < calls; ++i) {
        state = state * 1664525u + 1013904223u;
        const uint32_t pick = state >> 24;
        SyncSlot &slot = (*slots)[i];
        const std::string text = "t" + std::to_string(thread) + "-" + std::to_string(i % 5);
        auto started = std::chrono::steady_clock::now();
        PXResult rc = PXR_OK;
        bool async = true;
        switch (pick % 11) {
        case 0: rc = PXSetScreenName(Answered, text.c_str()); break;
        case 1: rc = PXSetCompression(Answered, static_cast<uint16_t>(pick & 1)); break;
        case 2: rc = PXSetClientIP(Answered, ("10.0." + std::to_string(thread) + ".1").c_str()); break;
        case 3: rc = PXConfigureStats(Answered, 1, 2 << (pick % 3)); break;
        case 4: rc = PXSetStatDumpFreq(Answered, 1 + static_cast<int32_t>(pick % 60)); break;
        case 5: rc = PXConfigureStatCollectionType(Answered, 0); break;
        case 6: rc = PXMonitorConfig(Answered, 5, 60, 30, 3, 2); break;
        default:
            async = false;
            switch (pick % 4) {
            case 0: rc = PXGetCacheSizeSync(&slot.value); break;
            case 1: rc = PXGetStatDumpFreqSync(&slot.value); break;
            case 2: rc = PXGetMaxCacheSizeSync(dir.c_str(), &slot.value); break;
            default: rc = PXGetStatsBufferSync(&slot.buffer, &slot.length); break;
            }
            slot.seen = slot.value;
            slot.seenLength = slot.length;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (ms > tally->slowestMs) tally->slowestMs = ms;
        ++tally->calls;
        if (rc == PXR_OK) {
            if (async) ++tally->asyncAccepted;
        } else if (rc == PXR_FAILED) {
            ++tally->refused;
        } else if (!(rc == PXR_STATS_OFF && !async)) {
            ++tally->unexpected;
        }
    }
}

TEST(ManyThreads, BurstsOfMixedExportsAcrossReinitialisation)
{
    const unsigned threads = 64;
    const uint32_t bursts = test::SoakCount(3, 10);
    const uint32_t callsPerThread = test::SoakCount(20, 1000);
    const std::string dir = test::NewDir("proxy");
    uint16_t startPort = test::FreePort();

    std::vector<std::vector<SyncSlot>> slots(bursts * threads, std::vector<SyncSlot>(callsPerThread));
    uint64_t accepted = 0, refused = 0, calls = 0;
    double slowestMs = 0;
    for (uint32_t b = 0; b < bursts; ++b) {
        SCOPED_TRACE("burst " + std::to_string(b));
        ASSERT_EQ(PXR_OK, PXInitialize(0));
        g_up = true;
        uint16_t port = startPort;
        ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
        const uint64_t callbacksBefore = g_callbacks.load();

        std::vector<ThreadTally> tallies(threads);
        std::vector<std::thread> running;
        for (unsigned t = 0; t < threads; ++t)
            running.emplace_back(Burst, t, callsPerThread, dir, &slots[b * threads + t], &tallies[t]);
        for (std::thread &t : running) t.join();

        // The queue is first in, first out: once this answer has come,
        // every job queued before it has been handled.
        int32_t minutes = 0;
        ASSERT_EQ(PXR_OK, PXGetStatDumpFreqSync(&minutes));
        uint64_t burstAccepted = 0;
        for (const ThreadTally &tally : tallies) {
            burstAccepted += tally.asyncAccepted;
            refused += tally.refused;
            calls += tally.calls;
            EXPECT_EQ(0u, tally.unexpected);
            if (tally.slowestMs > slowestMs) slowestMs = tally.slowestMs;
        }
        accepted += burstAccepted;
        EXPECT_EQ(burstAccepted, g_callbacks.load() - callbacksBefore);

        ASSERT_EQ(PXR_OK, PXShutdown(nullptr));
        ASSERT_EQ(PXR_OK, PXGetStatDumpFreqSync(&minutes));
        PXUninitialize();
        g_up = false;
        EXPECT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
    }
    // Late answers would come now, with the library down and the callers gone.
    EXPECT_EQ(PXR_OK, PXInitialize(0));
    int32_t minutes = 0;
    EXPECT_EQ(PXR_OK, PXGetStatDumpFreqSync(&minutes));
    PXUninitialize();
    EXPECT_EQ(0u, g_lateCallbacks.load());
    for (const std::vector<SyncSlot> &thread : slots)
        for (const SyncSlot &slot : thread) {
            EXPECT_EQ(slot.seen, slot.value);
            EXPECT_EQ(slot.seenLength, slot.length);
            if (slot.buffer) test::ReleaseStatsBuffer(slot.buffer);
        }
    // No call may wait longer than a synchronous wait.
    EXPECT_LT(slowestMs, 100000.0);
    std::printf("calls %llu, asynchronous accepted and answered %llu, refused at once %llu, slowest %.1f ms\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(accepted),
                static_cast<unsigned long long>(refused), slowestMs);
    if (!HasFailure()) test::SoakFigure("exports from 64 threads across reinitialisation", calls);
}

}  // namespace
