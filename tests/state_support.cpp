/*
 * Reads the library's state for tests and puts it back to its initial values. The queue and the
 * settings are read under their locks, the worker's state by a visit on its own thread.
 */
#include "state_support.h"

#include "jobs/job.h"

namespace test {

// Null also when the lock was not had in 5 s.
Job *QueueHead()
{
    LockedQueue queue(5000);
    return queue.Held() ? queue->queueHead : nullptr;
}

int QueuedJobs()
{
    LockedQueue queue(5000);
    if (!queue.Held()) return -1;
    int n = 0;
    for (Job *j = queue->queueHead; j; j = j->next) ++n;
    return n;
}

ComparedSettings SettingsNow() { return *LockedSettings(); }

WorkerState WorkerNow()
{
    static WorkerState copy;  // too large for a visit's stack frame to return cheaply
    if (!WorkerRunning()) return Worker();
    EXPECT_TRUE(OnWorker([&] { copy = Worker(); }));
    return copy;
}

void ResetLibraryState()
{
    ASSERT_EQ(0, test::Lifecycle().initCount) << "the state is reset only while the library is not initialised";
    ReleaseStringSettings();
    WorkerState &worker = Worker();
    OsCloseHandle(worker.proxyProcess);
    OsCloseHandle(worker.monitorTimer);
    // Assigned after the closes, because it overwrites the handles.
    worker = WorkerState{};
    *LockedSettings() = ComparedSettings{};
}

}  // namespace test
