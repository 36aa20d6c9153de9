// Test access to the library state: set fields up, read them back, and put
// everything back as it was when the library was loaded.
#pragma once

#include <gtest/gtest.h>

#include "core/state.h"
#include "core/lifecycle.h"
#include "stats/settings_file.h"
#include "jobs/worker.h"
#include "test_support.h"

namespace test {

// The lifecycle's objects and the queue's handles, as the library holds them.
inline LifecycleState &Lifecycle() { return g_state.lifecycle; }
inline QueueState &Queue() { return g_state.queue; }
// The oldest queued job, or null; the queue's lock is held for the look only.
Job *QueueHead();
// How many jobs are queued; -1 when the queue's lock was not had in 5 s.
int QueuedJobs();

// The statistics dump timer's slot: tests hand the jobs a timer of their own.
inline OsHandle &DumpTimer() { return DumpTimerSlot(); }

// A copy of the compared settings as they stand (taken under their lock).
ComparedSettings SettingsNow();

// Back to the values at load: text settings released, the worker's handles
// closed, every other field of the settings and of the worker's state at
// its initial value. Only while the library is not initialised.
void ResetLibraryState();

// A test that changes the library state: starts from and leaves behind the
// state at load.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLibraryState(); }
    void TearDown() override { ResetLibraryState(); }
};

}  // namespace test

namespace test {

// A copy of the worker's state, taken on the worker when one runs.
WorkerState WorkerNow();

// Runs `visit` on the worker thread between two of its waits, where the
// worker's state may be read and changed; false when it did not run.
template <typename F>
bool OnWorker(F visit, uint32_t timeoutMs = HANG_MS)
{
    return RunOnWorker([](void *f) { (*static_cast<F *>(f))(); }, &visit, timeoutMs);
}

}  // namespace test
