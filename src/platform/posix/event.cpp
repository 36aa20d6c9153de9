// Events. Unnamed ones are eventfds. A named event is a FIFO in the runtime
// directory that every holder keeps open read-write: it exists while the
// FIFO has a reader (a write-only non-blocking open does not fail with
// ENXIO), it is signalled while a byte is pending, and the FIFO file goes
// when the last holder closes it.
#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

enum class Presence { Missing, Unheld, Held, OtherKind, Error };

// What is at `path`; leaves errno for Error.
Presence Probe(const std::string &path)
{
    struct stat st {};
    if (SYS_CALL(Lstat, lstat, path.c_str(), &st) != 0) return errno == ENOENT ? Presence::Missing : Presence::Error;
    if (!S_ISFIFO(st.st_mode)) return Presence::OtherKind;
    int probe = SYS_CALL(Open, open, path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0);
    if (probe < 0) return errno == ENXIO ? Presence::Unheld : Presence::Error;
    close(probe);
    return Presence::Held;
}

void Drain(int fd)
{
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {}
}

void Signal(int fd)
{
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) return;
    char byte = 1;
    (void)!write(fd, &byte, 1);
}

// Removes the FIFOs of the directory that nobody holds, but `keep`: events
// whose every holder was killed, which no close was left to remove. The
// caller holds the directory's lock, so no holder can be on its way in.
void RemoveUnheldEvents(const std::string &directory, const std::string &keep)
{
    DIR *dir = opendir(directory.c_str());
    if (!dir) return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_type != DT_FIFO && entry->d_type != DT_UNKNOWN) continue;
        std::string path = directory + "/" + entry->d_name;
        if (path != keep && Probe(path) == Presence::Unheld) unlink(path.c_str());
    }
    closedir(dir);
}

// Creates (when `create`) or opens the named event; the caller holds no lock.
OsHandle OpenNamed(const char *name, bool create, bool initialState)
{
    std::string path;
    if (!PosixObjectPath(name, "", &path)) return nullptr;
    PosixNamedLock lock;
    if (!lock.Acquire(PosixDirectoryOf(path))) return nullptr;

    Presence presence = Probe(path);
    bool made = false;
    // A creation is the moment to clear what killed holders left; an open
    // that finds its event unheld removes just that one.
    if (create) RemoveUnheldEvents(PosixDirectoryOf(path), path);
    switch (presence) {
    case Presence::Error: PosixSetErrno(errno); return nullptr;
    case Presence::OtherKind: OsSetLastError(OS_ERROR_INVALID_HANDLE); return nullptr;
    case Presence::Missing:
    case Presence::Unheld:
        if (!create) {
            if (presence == Presence::Unheld) unlink(path.c_str());
            OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (presence == Presence::Missing) {
            if (SYS_CALL(Mkfifo, mkfifo, path.c_str(), 0600) != 0) {
                PosixSetErrno(errno);
                return nullptr;
            }
            made = true;
        }
        break;
    case Presence::Held: break;
    }

    int fd = SYS_CALL(Open, open, path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        PosixSetErrno(errno);
        // Nobody holds a FIFO we made but could not open: it must not stay.
        if (made) unlink(path.c_str());
        return nullptr;
    }
    if (presence == Presence::Held) {
        if (create) OsSetLastError(OS_ERROR_ALREADY_EXISTS);
    } else {
        // No holder: a byte may survive from a holder that died while some
        // other descriptor of the FIFO was open. The new event starts clean.
        Drain(fd);
        if (initialState) Signal(fd);
        OsSetLastError(OS_ERROR_SUCCESS);
    }
    OsHandle handle = PosixNewHandle(PosixKind::NamedEvent, fd);
    PosixObject *object = static_cast<PosixObject *>(handle);
    object->name = name;
    object->path = path;
    return handle;
}

std::atomic<uint32_t> g_eventSets{0};

PosixObject *EventOf(OsHandle handle)
{
    PosixObject *object = PosixObjectOf(handle);
    if (object && (object->kind == PosixKind::Event || object->kind == PosixKind::NamedEvent ||
                   object->kind == PosixKind::WordEvent))
        return object;
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return nullptr;
}

// The states of a WordEvent's word.
enum : uint32_t { WORD_UNSET = 0, WORD_SET = 1, WORD_SLEEPER = 2 };

long Futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *deadline)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void SetWordEvent(PosixObject *event)
{
    // The word is the last of the record a set touches: a waiter that finds
    // it set may close the handle at once. The wake then goes to an address
    // that may be reused, which is a spurious wake-up at worst, and every
    // futex waiter allows for those. All sleepers are woken: one takes the
    // set, the others sleep again.
    if (event->word.exchange(WORD_SET, std::memory_order_release) == WORD_SLEEPER)
        Futex(&event->word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace

uint32_t PosixWaitWordEvent(PosixObject *event, uint32_t timeoutMs)
{
    const bool infinite = timeoutMs == OS_INFINITE;
    timespec deadline{};
    if (!infinite) {
        int64_t ns = PosixMonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        deadline.tv_sec = static_cast<time_t>(ns / 1000000000);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    std::atomic<uint32_t> &word = event->word;
    for (;;) {
        uint32_t state = word.load(std::memory_order_relaxed);
        if (state == WORD_SET) {
            if (word.compare_exchange_weak(state, WORD_UNSET, std::memory_order_acquire)) return OS_WAIT_OBJECT_0;
            continue;
        }
        if (timeoutMs == 0) return OS_WAIT_TIMEOUT;
        // Says that a set must wake us before we sleep; a timed-out waiter
        // leaves it so, which costs the next set one wake with no one to wake.
        if (state == WORD_UNSET && !word.compare_exchange_weak(state, WORD_SLEEPER, std::memory_order_relaxed))
            continue;
        // An absolute CLOCK_MONOTONIC deadline: the time left needs no
        // reckoning after an early wake.
        if (Futex(&word, FUTEX_WAIT_BITSET_PRIVATE, WORD_SLEEPER, infinite ? nullptr : &deadline) == 0) continue;
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno != ETIMEDOUT) {
            PosixSetErrno(errno);
            return OS_WAIT_FAILED;
        }
        // A set that came as the time ran out still counts.
        state = WORD_SET;
        return word.compare_exchange_strong(state, WORD_UNSET, std::memory_order_acquire) ? OS_WAIT_OBJECT_0
                                                                                          : OS_WAIT_TIMEOUT;
    }
}

OsHandle OsCreateSingleWaitEvent()
{
    if (PosixFaultInjected(OS_FAULT_CREATE_EVENT)) return nullptr;
    OsHandle event = PosixNewHandle(PosixKind::WordEvent, -1);
    static_cast<PosixObject *>(event)->manualReset = false;
    OsSetLastError(OS_ERROR_SUCCESS);
    return event;
}

OsHandle OsCreateEvent(bool manualReset, bool initialState, const char *name)
{
    if (PosixFaultInjected(OS_FAULT_CREATE_EVENT)) return nullptr;
    if (name) {
        if (!manualReset) {
            OsSetLastError(OS_ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        return OpenNamed(name, true, initialState);
    }
    PosixObject *event = PosixNewEventfdObject(PosixKind::Event, initialState ? 1 : 0, 0);
    if (!event) return nullptr;
    event->manualReset = manualReset;
    OsSetLastError(OS_ERROR_SUCCESS);
    return event;
}

OsHandle OsOpenEvent(uint32_t /*access*/, const char *name)
{
    if (!name) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenNamed(name, false, false);
}

bool PosixNamedEventExists(const char *name)
{
    std::string path;
    if (!name || !PosixObjectPath(name, "", &path)) return false;
    PosixNamedLock lock;
    return lock.Acquire(PosixDirectoryOf(path)) && Probe(path) == Presence::Held;
}

bool OsSetEvent(OsHandle handle)
{
    PosixObject *event = EventOf(handle);
    if (!event) return false;
    if (event->kind == PosixKind::WordEvent) {
        SetWordEvent(event);
    } else if (event->kind == PosixKind::NamedEvent) {
        Signal(event->fd);
        g_eventSets.fetch_add(1, std::memory_order_release);
    } else {
        // Raised before the write and read by a waiter once it has woken:
        // what this thread did before the set happens before what the
        // waiter does after its wait. No lock: the waiter it wakes would
        // only block on it.
        event->sets.fetch_add(1, std::memory_order_release);
#if defined(RAZOVA_TSAN)
        // The race detector cannot tell that the waiter this write wakes
        // runs after the write, and takes the waiter's close of the handle
        // for a race with it: there the write is made under the record's
        // lock, which the waiter takes once it has woken.
        std::lock_guard<std::mutex> guard(event->lock);
#endif
        uint64_t one = 1;
        (void)!write(event->fd, &one, sizeof one);  // EAGAIN only when already signalled
        g_eventSets.fetch_add(1, std::memory_order_release);
    }
    return true;
}

uint32_t OsEventSets() { return g_eventSets.load(std::memory_order_acquire); }

bool OsResetEvent(OsHandle handle)
{
    PosixObject *event = EventOf(handle);
    if (!event) return false;
    if (event->kind == PosixKind::WordEvent) {
        // Only a set is undone: a sleeper's mark must stay for the next set.
        uint32_t set = WORD_SET;
        event->word.compare_exchange_strong(set, WORD_UNSET, std::memory_order_relaxed);
    } else {
        Drain(event->fd);
    }
    return true;
}

void PosixCloseNamedEvent(PosixObject *event)
{
    PosixNamedLock lock;
    bool locked = lock.Acquire(PosixDirectoryOf(event->path));
    struct stat own {};
    fstat(event->fd, &own);
    close(event->fd);
    // Without the lock a creator could be opening the file right now; then
    // it stays, and the next creator that finds it unheld reuses it.
    struct stat st {};
    if (locked && lstat(event->path.c_str(), &st) == 0 && st.st_ino == own.st_ino && st.st_dev == own.st_dev &&
        Probe(event->path) == Presence::Unheld)
        unlink(event->path.c_str());
    delete event;
}
