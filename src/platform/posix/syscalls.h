// The system calls of the POSIX backend that can fail for reasons outside
// the library (named objects, files, processes, sockets) go through one
// table of function pointers. It holds the real calls; a test may replace an
// entry, or have the n-th call of a kind fail with an errno of its choice,
// to walk every failure path of an operation.
//
// Calls that only release (close, munmap) or wait (poll, waitid) are not
// routed: failing them would leak or hang by the injector's own doing.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timerfd.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

enum class PosixCall : int {
    Open,
    Read,
    Write,
    Lseek,
    Fstat,
    Lstat,
    Stat,
    Ftruncate,
    Fsync,
    Flock,
    Mmap,
    Rename,
    Mkdir,
    Mkfifo,
    Statvfs,
    Eventfd,
    TimerfdCreate,
    TimerfdSettime,
    Pipe2,
    Clone3,
    PidfdOpen,
    PthreadCreate,
    Socket,
    Setsockopt,
    Bind,
    Listen,
    Accept4,
    Connect,
    Send,
    Recv,
    Getsockname,
    Pread,
    Pwrite,
    Count,
};
const int POSIX_CALL_COUNT = static_cast<int>(PosixCall::Count);
// For PosixFailCall: whichever routed call comes next.
const PosixCall POSIX_ANY_CALL = PosixCall::Count;

struct PosixSystemCalls {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void *buffer, size_t size);
    ssize_t (*write)(int fd, const void *data, size_t size);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat *st);
    int (*lstat)(const char *path, struct stat *st);
    int (*stat)(const char *path, struct stat *st);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*flock)(int fd, int operation);
    void *(*mmap)(void *address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*rename)(const char *from, const char *to);
    int (*mkdir)(const char *path, mode_t mode);
    int (*mkfifo)(const char *path, mode_t mode);
    int (*statvfs)(const char *path, struct statvfs *fs);
    int (*eventfd)(unsigned initialValue, int flags);
    int (*timerfdCreate)(int clock, int flags);
    int (*timerfdSettime)(int fd, int flags, const struct itimerspec *value, struct itimerspec *old);
    int (*pipe2)(int fds[2], int flags);
    // clone3(2) as the raw system call takes it; in the child it answers 0.
    long (*clone3)(void *args, size_t size);
    int (*pidfdOpen)(pid_t pid, unsigned flags);
    int (*pthreadCreate)(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *argument);
    int (*socket)(int domain, int type, int protocol);
    int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t length);
    int (*bind)(int fd, const struct sockaddr *address, socklen_t length);
    int (*listen)(int fd, int backlog);
    int (*accept4)(int fd, struct sockaddr *address, socklen_t *length, int flags);
    int (*connect)(int fd, const struct sockaddr *address, socklen_t length);
    ssize_t (*send)(int fd, const void *data, size_t length, int flags);
    ssize_t (*recv)(int fd, void *buffer, size_t length, int flags);
    int (*getsockname)(int fd, struct sockaddr *address, socklen_t *length);
    ssize_t (*pread)(int fd, void *buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void *data, size_t size, off_t offset);
};

// The table the backend calls through; a test may swap entries, while no
// other thread of its own makes calls, and must put them back
// (PosixRealSystemCalls holds the originals).
extern PosixSystemCalls g_posixCalls;
extern const PosixSystemCalls PosixRealSystemCalls;

// Test hooks, never called by product code.
// After `skip` routed calls of `call` (POSIX_ANY_CALL: of any kind), the next
// one fails with `err` (0: the errno that call most often fails with), once.
void PosixFailCall(PosixCall call, uint64_t skip, int err);
// Disarms the fault.
void PosixClearCallFaults();
// True once the armed fault has fired; *which names the call it failed.
bool PosixCallFaultFired(PosixCall *which);
const char *PosixCallName(PosixCall call);

extern std::atomic<bool> g_posixCallHook;
bool PosixCallFailsHooked(PosixCall call);

// True when this call must fail now (errno is set); cheap while no test
// hooks the calls.
inline bool PosixCallFails(PosixCall call)
{
    return g_posixCallHook.load(std::memory_order_relaxed) && PosixCallFailsHooked(call);
}

// The backend's way to make a routed call: SYS_CALL(Open, open, path, ...)
// answers what the table's entry answers, or its failure value with errno
// set when a test fails it.
#define SYS_CALL(kind, entry, ...)                                                                                     \
    (PosixCallFails(PosixCall::kind) ? static_cast<decltype(g_posixCalls.entry(__VA_ARGS__))>(-1)                      \
                                     : g_posixCalls.entry(__VA_ARGS__))
// mmap fails with MAP_FAILED, which is (void *)-1; pthread_create answers
// the error instead of setting errno.
#define SYS_MMAP(...) (PosixCallFails(PosixCall::Mmap) ? reinterpret_cast<void *>(-1) : g_posixCalls.mmap(__VA_ARGS__))
#define SYS_PTHREAD_CREATE(...)                                                                                        \
    (PosixCallFails(PosixCall::PthreadCreate) ? errno : g_posixCalls.pthreadCreate(__VA_ARGS__))
