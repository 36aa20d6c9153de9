// The global record, text settings and the debug log sink.
#include "core/state.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/check.h"

LibraryState g_state;

namespace {
std::atomic<DebugLogHook> g_debugLogHook{nullptr};
// Whether a worker runs, and whether the calling thread is it.
std::atomic<bool> g_workerRunning{false};
thread_local bool t_isWorker = false;
}  // namespace

void MarkWorkerThread(bool running)
{
    t_isWorker = running;
    g_workerRunning.store(running);
}

bool OnWorkerThread() { return t_isWorker; }

bool WorkerRunning() { return g_workerRunning.load(); }

WorkerState &Worker()
{
    RAZOVA_ASSERT(t_isWorker || !g_workerRunning.load());
    return g_state.worker;
}

void CopyText1023(char *destination, const char *text)
{
    size_t n = text ? std::strlen(text) : 0;
    if (n > STRING_SETTING_SIZE - 1) n = STRING_SETTING_SIZE - 1;
    if (n) std::memcpy(destination, text, n);
    destination[n] = '\0';
}

bool StoreStringSetting(StringSetting *setting, const char *text)
{
    if (!*setting) {
        *setting = new (std::nothrow) char[STRING_SETTING_SIZE];
        if (!*setting) return false;
    }
    CopyText1023(*setting, text);
    return true;
}

void ReleaseStringSetting(StringSetting *setting)
{
    delete[] *setting;
    *setting = nullptr;
}

void DebugLog(const char *text)
{
    // The sink itself discards the text; only a test may look at it.
    if (DebugLogHook hook = g_debugLogHook.load()) hook(text);
}

void SetDebugLogHook(DebugLogHook hook) { g_debugLogHook.store(hook); }
