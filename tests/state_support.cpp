#include "state_support.h"

namespace test {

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
    ASSERT_EQ(0, g_state.lifecycle.initCount) << "the state is reset only while the library is not initialised";
    ReleaseStringSettings();
    WorkerState &worker = Worker();
    OsCloseHandle(worker.proxyProcess);
    OsCloseHandle(worker.monitorTimer);
    worker = WorkerState{};
    *LockedSettings() = ComparedSettings{};
}

}  // namespace test
