// The global record, text settings and the debug log sink.
#include "core/state.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/check.h"

LibraryState g_state;

namespace {
std::atomic<DebugLogHook> g_debugLogHook{nullptr};
// Whether a worker runs, and whether the calling thread is it.
std::atomic<bool> g_workerRunning{false};
thread_local bool t_isWorker = false;
}  // namespace

LockedQueue::LockedQueue(uint32_t waitMs) : held_(false)
{
    OsHandle mutex = g_state.queue.jobQueueMutex;
    if (!mutex) return;
    uint32_t rc = OsWaitForSingleObject(mutex, waitMs);
    held_ = rc == OS_WAIT_OBJECT_0 || rc == OS_WAIT_ABANDONED_0;
}

LockedQueue::~LockedQueue()
{
    if (held_) OsReleaseMutex(g_state.queue.jobQueueMutex);
}

QueueList *LockedQueue::operator->()
{
    RAZOVA_ASSERT(held_);
    return &g_state.queue.list_;
}

void LockedQueue::Forget() { g_state.queue.list_ = QueueList{}; }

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
    delete[] * setting;
    *setting = nullptr;
}

namespace {

// The opt-in log file. Opened once, at the first text, from
// RAZOVA_DEBUG_LOG; closed when the library is unloaded.
struct DebugLogFile {
    std::mutex lock;
    bool looked = false;
    std::FILE *file = nullptr;
    std::atomic<bool> none{false};  // looked, and no file: set once, never cleared
    ~DebugLogFile()
    {
        if (file) std::fclose(file);
    }
} g_debugLogFile;

// "2026-12-22 06:50:55.123 " from a FILETIME, in UTC.
void FormatStamp(uint64_t fileTime, char out[64])
{
    uint64_t ms = fileTime / 10000;
    int64_t days = static_cast<int64_t>(ms / 86400000) - 134774;  // 1601-01-01 to 1970-01-01
    uint64_t inDay = ms % 86400000;
    // Civil date from days since 1970-01-01.
    int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    std::snprintf(out, 64, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02u:%02u:%02u.%03u ", year, month, day,
                  static_cast<unsigned>(inDay / 3600000), static_cast<unsigned>(inDay / 60000 % 60),
                  static_cast<unsigned>(inDay / 1000 % 60), static_cast<unsigned>(inDay % 1000));
}

}  // namespace

void DebugLog(const char *text)
{
    if (!text) return;
    if (DebugLogHook hook = g_debugLogHook.load()) hook(text);
    OsDebugOutput(text);
    // Without a log file there is nothing to do: the worker hands a text
    // over for every job, and the lock was a share of each job's cost.
    if (g_debugLogFile.none.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(g_debugLogFile.lock);
    if (!g_debugLogFile.looked) {
        g_debugLogFile.looked = true;
        const char *path = std::getenv("RAZOVA_DEBUG_LOG");
        // Binary: a text is written as it is. For its owner alone: the
        // texts tell what a session did.
        if (path && *path) g_debugLogFile.file = OsOpenLogFile(path);
        if (!g_debugLogFile.file) g_debugLogFile.none.store(true, std::memory_order_release);
    }
    if (!g_debugLogFile.file) return;
    // One short buffered write per text: the worker never waits on the disk
    // for longer than the system's write of a few bytes.
    char stamp[64];
    FormatStamp(OsGetSystemTimeAsFileTime(), stamp);
    size_t n = std::strlen(text);
    std::fprintf(g_debugLogFile.file, "%s%s%s", stamp, text, n && text[n - 1] == '\n' ? "" : "\n");
    std::fflush(g_debugLogFile.file);
}

std::string SecretForLog(size_t length) { return "<" + std::to_string(length) + " characters>"; }

void SetDebugLogHook(DebugLogHook hook) { g_debugLogHook.store(hook); }
