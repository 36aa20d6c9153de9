// The table of routed system calls and the test hook that fails one of them.
#include "platform/posix/syscalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// open and the raw calls have no plain function to point at.
int RealOpen(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
long RealClone3(void *args, size_t size) { return syscall(SYS_clone3, args, size); }
int RealPidfdOpen(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }

struct CallInfo {
    const char *name;
    int err;  // what a real failure of the call most often reports
};

// Indexed by the value of PosixCall, so the rows must keep the enum's order; a row too few would
// still compile and leave a null name at the end.
const CallInfo kCalls[POSIX_CALL_COUNT] = {
    {"open", EMFILE},
    {"read", EIO},
    {"write", ENOSPC},
    {"lseek", EINVAL},
    {"fstat", EIO},
    {"lstat", EIO},
    {"stat", EIO},
    {"ftruncate", ENOSPC},
    {"fsync", EIO},
    {"flock", ENOLCK},
    {"mmap", ENOMEM},
    {"rename", EIO},
    {"mkdir", ENOSPC},
    {"mkfifo", ENOSPC},
    {"statvfs", EIO},
    {"eventfd", EMFILE},
    {"timerfd_create", EMFILE},
    {"timerfd_settime", ENOMEM},
    {"pipe2", EMFILE},
    {"clone3", EAGAIN},
    {"pidfd_open", EMFILE},
    {"pthread_create", EAGAIN},
    {"socket", EMFILE},
    {"setsockopt", ENOBUFS},
    {"bind", EADDRINUSE},
    {"listen", EADDRINUSE},
    {"accept4", EMFILE},
    {"connect", ECONNREFUSED},
    {"send", ECONNRESET},
    {"recv", ECONNRESET},
    {"getsockname", ENOBUFS},
    {"pread", EIO},
    {"pwrite", ENOSPC},
};

std::atomic<int> g_faultCall{-1};  // -1: none armed
// Matching calls still to be let through before the failure; -1 once the fault has fired or been
// cleared.
std::atomic<int64_t> g_faultRemaining{-1};
std::atomic<int> g_faultErr{0};
std::atomic<int> g_firedCall{-1};

}  // namespace

// Filled by position: the order must be that of the members of PosixSystemCalls. Neighbours of the
// same signature, such as lstat and stat, could be swapped without a compiler error.
const PosixSystemCalls PosixRealSystemCalls = {
    RealOpen,      ::read,      ::write,       ::lseek,          ::fstat,          ::lstat,
    ::stat,        ::ftruncate, ::fsync,       ::flock,          ::mmap,           ::rename,
    ::mkdir,       ::mkfifo,    ::statvfs,     ::eventfd,        ::timerfd_create, ::timerfd_settime,
    ::pipe2,       RealClone3,  RealPidfdOpen, ::pthread_create, ::socket,         ::setsockopt,
    ::bind,        ::listen,    ::accept4,     ::connect,        ::send,           ::recv,
    ::getsockname, ::pread,     ::pwrite,
};

PosixSystemCalls g_posixCalls = PosixRealSystemCalls;
std::atomic<bool> g_posixCallHook{false};

// With a skip of 2 the count goes 2, 1, 0: two matching calls pass, the third finds 0, leaves -1
// and fails, and later ones never enter the loop.
bool PosixCallFailsHooked(PosixCall call)
{
    int index = static_cast<int>(call);
    int armed = g_faultCall.load();
    if (armed < 0 || (armed != index && armed != POSIX_CALL_COUNT)) return false;
    int64_t left = g_faultRemaining.load();
    // A failed exchange reloads `left`, so when another thread has used up the fault meanwhile,
    // the loop ends and this call goes through.
    while (left >= 0) {
        // Each matching call takes one step; the one that finds 0 fails.
        if (!g_faultRemaining.compare_exchange_weak(left, left - 1)) continue;
        if (left != 0) return false;
        int err = g_faultErr.load();
        // The call that really failed, not the armed value, which may stand for any kind.
        g_firedCall.store(index);
        errno = err != 0 ? err : kCalls[index].err;
        return true;
    }
    return false;
}

void PosixFailCall(PosixCall call, uint64_t skip, int err)
{
    // Disarmed first and armed last, so that a call starting in between finds no fault rather than
    // a new kind with an old count.
    g_faultCall.store(-1);
    g_firedCall.store(-1);
    g_faultErr.store(err);
    g_faultRemaining.store(static_cast<int64_t>(skip));
    g_faultCall.store(static_cast<int>(call));
    g_posixCallHook.store(true);
}

// Leaves g_firedCall alone: PosixCallFaultFired can still be asked afterwards, until the next
// PosixFailCall resets it.
void PosixClearCallFaults()
{
    g_faultCall.store(-1);
    g_faultRemaining.store(-1);
    g_posixCallHook.store(false);
}

bool PosixCallFaultFired(PosixCall *which)
{
    int fired = g_firedCall.load();
    if (fired < 0) return false;
    if (which) *which = static_cast<PosixCall>(fired);
    return true;
}

const char *PosixCallName(PosixCall call)
{
    int index = static_cast<int>(call);
    // POSIX_ANY_CALL equals the number of rows, so it must not index the table.
    return index >= 0 && index < POSIX_CALL_COUNT ? kCalls[index].name : "any";
}
