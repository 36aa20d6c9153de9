// Handles, errors, waits and synchronisation objects: straight onto the
// Win32 calls, whose numbering the layer's interface already uses.
#include "platform/win32/win32.h"

#include <atomic>
#include <new>

bool OsCloseHandle(OsHandle handle)
{
    if (!handle) return true;
    return CloseHandle(handle) != FALSE;
}

uint32_t OsGetLastError() { return GetLastError(); }

void OsSetLastError(uint32_t code) { SetLastError(code); }

void OsFormatErrorMessage(uint32_t code, char *buffer, size_t size)
{
    if (!buffer || size == 0) return;
    buffer[0] = '\0';
    char *text = nullptr;
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || !text) {
        Win32Format(buffer, size, "error %lu", static_cast<unsigned long>(code));
        return;
    }
    // The system's texts end in a line break, which a log line does not want.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
    size_t n = length < size - 1 ? length : size - 1;
    for (size_t i = 0; i < n; ++i) buffer[i] = text[i];
    buffer[n] = '\0';
    LocalFree(text);
}

uint32_t OsWaitForSingleObject(OsHandle handle, uint32_t timeoutMs) { return WaitForSingleObject(handle, timeoutMs); }

uint32_t OsWaitForMultipleObjects(uint32_t count, const OsHandle *handles, uint32_t timeoutMs)
{
    if (Win32FaultHit(OS_FAULT_WAIT_MULTIPLE)) return OS_WAIT_FAILED;
    return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
}

void OsReleaseWaitState() {}

OsHandle OsCreateMutex(bool initialOwner, const char *name, bool *alreadyExisted)
{
    if (alreadyExisted) *alreadyExisted = false;
    if (Win32FaultHit(OS_FAULT_CREATE_MUTEX)) return nullptr;
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexA(nullptr, initialOwner ? TRUE : FALSE, name);
    if (mutex && alreadyExisted) *alreadyExisted = GetLastError() == ERROR_ALREADY_EXISTS;
    return mutex;
}

bool OsReleaseMutex(OsHandle mutex) { return ReleaseMutex(mutex) != FALSE; }

bool OsNamedMutexExists(const char *name)
{
    HANDLE mutex = name ? OpenMutexA(SYNCHRONIZE, FALSE, name) : nullptr;
    if (!mutex) return false;
    CloseHandle(mutex);
    return true;
}

OsHandle OsCreateEvent(bool manualReset, bool initialState, const char *name)
{
    if (Win32FaultHit(OS_FAULT_CREATE_EVENT)) return nullptr;
    return CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, name);
}

OsHandle OsCreateSingleWaitEvent()
{
    if (Win32FaultHit(OS_FAULT_CREATE_EVENT)) return nullptr;
    return CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

OsHandle OsOpenEvent(uint32_t access, const char *name) { return OpenEventA(access, FALSE, name); }

namespace {
std::atomic<uint32_t> g_eventSets{0};
}

bool OsSetEvent(OsHandle event)
{
    bool set = SetEvent(event) != FALSE;
    g_eventSets.fetch_add(1, std::memory_order_release);
    return set;
}

uint32_t OsEventSets() { return g_eventSets.load(std::memory_order_acquire); }

bool OsResetEvent(OsHandle event) { return ResetEvent(event) != FALSE; }

OsHandle OsCreateSemaphore(int32_t initialCount, int32_t maximumCount)
{
    if (Win32FaultHit(OS_FAULT_CREATE_SEMAPHORE)) return nullptr;
    return CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr);
}

bool OsReleaseSemaphore(OsHandle semaphore, int32_t releaseCount, int32_t *previousCount)
{
    LONG previous = 0;
    if (!ReleaseSemaphore(semaphore, releaseCount, &previous)) return false;
    if (previousCount) *previousCount = previous;
    return true;
}

OsHandle OsCreateWaitableTimer()
{
    if (Win32FaultHit(OS_FAULT_CREATE_TIMER)) return nullptr;
    return CreateWaitableTimerA(nullptr, FALSE, nullptr);
}

bool OsSetWaitableTimer(OsHandle timer, int64_t dueTime, int32_t periodMs)
{
    if (Win32FaultHit(OS_FAULT_SET_TIMER)) return false;
    LARGE_INTEGER due;
    due.QuadPart = dueTime;
    if (periodMs >= 0) {
        // Windows drops an expiry still pending when a timer is re-armed;
        // wine keeps it for auto-reset timers. Stopping the timer and taking
        // that expiry first gives the Windows rule on both. (A negative
        // period goes straight to the call, which refuses it and must leave
        // the earlier arming alone.)
        CancelWaitableTimer(timer);
        WaitForSingleObject(timer, 0);
    }
    return SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE) != FALSE;
}

bool OsCancelWaitableTimer(OsHandle timer) { return CancelWaitableTimer(timer) != FALSE; }

namespace {

// OsThreadProc has the C++ convention, CreateThread wants WINAPI: a heap
// record carries the caller's function into a trampoline of the right kind.
struct ThreadStart {
    OsThreadProc proc;
    void *argument;
};

DWORD WINAPI ThreadTrampoline(LPVOID parameter)
{
    ThreadStart start = *static_cast<ThreadStart *>(parameter);
    delete static_cast<ThreadStart *>(parameter);
    return start.proc(start.argument);
}

}  // namespace

OsHandle OsCreateThread(OsThreadProc proc, void *argument)
{
    if (Win32FaultHit(OS_FAULT_CREATE_THREAD)) return nullptr;
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadStart *start = new (std::nothrow) ThreadStart{proc, argument};
    if (!start) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE thread = CreateThread(nullptr, 0, ThreadTrampoline, start, 0, nullptr);
    if (!thread) {
        DWORD error = GetLastError();
        delete start;
        SetLastError(error);
    }
    return thread;
}

OsHandle OsExchangeHandle(OsHandle volatile *target, OsHandle value)
{
    return InterlockedExchangePointer(target, value);
}
