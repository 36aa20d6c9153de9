// The record behind every OsHandle of the POSIX backend, and what the
// backend's files share among themselves. Nothing outside posix/ sees it.
#pragma once

#include "platform/platform.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class PosixKind : uint32_t {
    Mutex,
    Event,       // unnamed: eventfd
    WordEvent,   // unnamed, waited on alone: a futex word, no descriptor
    NamedEvent,  // FIFO in the runtime directory
    Semaphore,   // a count in memory; an eventfd rung only for sleepers
    Timer,       // timerfd
    Thread,      // eventfd written when the thread ends
    Process,     // pidfd
    File,
};

const uint32_t POSIX_OBJECT_MAGIC = 0x52415a4fu;  // "RAZO": catches stale handles

struct PosixSharedMutex;   // the mapped block of a (named) mutex, see mutex.cpp
struct PosixMutexMapping;  // this process's one mapping of that block
struct PosixWaiter;        // a thread in a multiple wait, see waiter.cpp

struct PosixObject {
    // Construction registers the record and destruction forgets it, so that
    // PosixObjectOf refuses a closed or made-up handle without touching it.
    PosixObject();
    ~PosixObject();
    PosixObject(const PosixObject &) = delete;
    PosixObject &operator=(const PosixObject &) = delete;

    uint32_t magic = POSIX_OBJECT_MAGIC;
    // Unique in the process for its lifetime: a record at the address of a
    // closed one is still told apart from it.
    const uint64_t serial;
    PosixKind kind;
    int fd = -1;  // what poll() watches or what I/O uses; -1 for mutexes

    // Event, NamedEvent
    bool manualReset = true;
    std::string name;  // NamedEvent: the name it was created or opened with
    std::string path;  // NamedEvent: its file in the runtime directory

    // Thread, Process (and Event under the race detector): held around what
    // a waiter must see done.
    std::mutex lock;

    // Semaphore: the count lives here and is taken without a system call;
    // the eventfd is a doorbell, rung by a release only while some waiter
    // has said it may sleep (`sleepers`).
    std::atomic<int32_t> count{0};
    int32_t maximum = 0;
    std::atomic<int32_t> sleepers{0};
    // Semaphore: the threads in a multiple wait on it, rung by a release
    // (`wordWaiters` says, without the lock, whether there are any).
    std::mutex waitersLock;
    std::vector<PosixWaiter *> waiters;
    std::atomic<int32_t> wordWaiters{0};

    // Event (unnamed): a set raises it before it writes the eventfd, and a
    // waiter that woke reads it, so that race detectors see the set happen
    // before what the waiter does next.
    std::atomic<uint32_t> sets{0};

    // WordEvent: 0 unset, 1 set, 2 unset with a waiter that may sleep on
    // it (so that a set makes a system call only then).
    std::atomic<uint32_t> word{0};

    // Mutex: handles of one named mutex in a process share one mapping.
    PosixSharedMutex *shared = nullptr;
    size_t mapSize = 0;
    PosixMutexMapping *mapping = nullptr;

    // Thread
    pthread_t thread{};
    OsThreadProc proc = nullptr;
    void *argument = nullptr;
    std::atomic<int> threadRefs{0};  // the handle and the running thread

    // Process
    pid_t pid = 0;
    bool isChild = false;  // ours to reap
    bool reaped = false;
};

// Validates a handle; null for anything that is not a live object.
PosixObject *PosixObjectOf(OsHandle handle);
// The same for a handle that must be of `kind`; sets OS_ERROR_INVALID_HANDLE
// when it is not.
inline PosixObject *PosixObjectOfKind(OsHandle handle, PosixKind kind)
{
    PosixObject *object = PosixObjectOf(handle);
    if (object && object->kind == kind) return object;
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return nullptr;
}

// A new record of `kind` around `fd`, as a handle.
OsHandle PosixNewHandle(PosixKind kind, int fd);
// A new record of that kind around a fresh non-blocking, close-on-exec
// eventfd (extraFlags: EFD_SEMAPHORE); null with the error set on failure.
PosixObject *PosixNewEventfdObject(PosixKind kind, unsigned initialValue, int extraFlags);

// True when a fault is injected at `point`: the call must fail now; the
// injected error is already set.
bool PosixFaultInjected(OsFaultPoint point);

// Errors: map errno to the Windows / Winsock numbering and record them.
uint32_t PosixErrorFromErrno(int err);
int PosixSocketErrorFromErrno(int err);
void PosixSetErrno(int err);  // OsSetLastError(PosixErrorFromErrno(err))
void PosixSetSocketError(int code);
void PosixSetSocketErrno(int err);  // OsSetLastError(PosixSocketErrorFromErrno(err))
// Records code with a text of its own (dlerror's), which OsFormatErrorMessage
// gives for it while it is the last error.
void PosixSetErrorText(uint32_t code, const char *text);

// Per-kind close operations, called by OsCloseHandle once the handle has
// been invalidated (magic cleared). Each ends the record: it releases what
// the kind holds and deletes the record, or keeps it for later (a running
// thread, a child still to be reaped) and deletes it then.
void PosixCloseProcess(PosixObject *object);
void PosixCloseFile(PosixObject *object);
void PosixCloseThread(PosixObject *object);

// True when some process holds the named event (OsOpenEvent would succeed),
// without opening it; for readiness polling.
bool PosixNamedEventExists(const char *name);

// Called by the waits when a process handle's pidfd is readable: reaps our
// child so that no zombie is left.
void PosixOnProcessEnded(PosixObject *object);
// Reaps children whose handles were closed while they still ran; called at
// the start of process and wait calls.
void PosixReapOrphans();

// The per-user directory of named objects: $XDG_RUNTIME_DIR/razova, else
// /dev/shm/razova-<uid>; created 0700, refused when it is a symbolic link,
// owned by someone else or open to others. False (with the error set) when
// it cannot be used. `out` receives the directory path.
bool PosixRuntimeDirectory(std::string *out);
// The path of a named object in that directory; refuses names with '/'.
bool PosixObjectPath(const char *name, const char *suffix, std::string *out);
