// Mutexes: a process-shared, robust, recursive pthread mutex in a small
// block. A named one lives in a file of the runtime directory, mapped
// shared; each holder keeps a shared flock on the file, so the mutex exists
// exactly while some process holds a handle (a creator that can take the
// flock exclusively finds no holder and starts a fresh file), and the file
// is removed when the last holder closes it. An unnamed one is an anonymous
// mapping.
#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(RAZOVA_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Thread ids through syscall(), like the backend's other recent calls: the
// glibc wrappers are newer than some systems' libc.
namespace {
// Asked once per thread: every lock and unlock needs it, and the system call
// was a measurable share of a queued job's cost. A forked child's thread
// gets a new id, so the child forgets the one it inherited.
thread_local pid_t t_threadId = 0;

void ForgetThreadIdInChild() { t_threadId = 0; }

pid_t CurrentThreadId()
{
    if (t_threadId == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
        (void)registered;
        t_threadId = static_cast<pid_t>(syscall(SYS_gettid));
    }
    return t_threadId;
}

bool ThreadOfOursRuns(pid_t tid) { return syscall(SYS_tgkill, getpid(), tid, 0) == 0; }
}  // namespace

const uint32_t POSIX_MUTEX_MAGIC = 0x524d5458u;  // "RMTX"

struct PosixSharedMutex {
    uint32_t magic;
    uint32_t size;    // sizeof of the writer's block: a layout check
    char bootId[40];  // a file from another boot holds dead owners' locks
    pthread_mutex_t mutex;
};

struct PosixMutexMapping {
    PosixSharedMutex *block = nullptr;
    int fd = -1;  // named: holds the shared flock that marks us a holder
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    int handles = 0;  // guarded by g_mappingsLock
    // The thread of ours that owns the mutex (0: none of ours), and its
    // recursion count, written only by that owner. While a thread of ours
    // owns it, that thread's robust list points into the block, which must
    // then stay mapped.
    std::atomic<pid_t> ownerTid{0};
    int recursion = 0;
};

namespace {

std::mutex g_mappingsLock;
// The named mappings of this process by file identity, so that every handle
// of one named mutex uses the same block and knows its owner. Exists only
// while it holds some (see the handle registry). Guarded by g_mappingsLock.
std::map<std::pair<dev_t, ino_t>, PosixMutexMapping *> *g_named = nullptr;

const std::string &BootId()
{
    static const std::string id = [] {
        char text[40] = {};
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
        }
        return std::string(text);
    }();
    return id;
}

bool InitBlock(PosixSharedMutex *block)
{
    std::memset(block, 0, sizeof *block);
    block->magic = POSIX_MUTEX_MAGIC;
    block->size = sizeof *block;
    std::strncpy(block->bootId, BootId().c_str(), sizeof block->bootId - 1);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    int rc = pthread_mutex_init(&block->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) PosixSetErrno(rc);
    return rc == 0;
}

bool BlockValid(const PosixSharedMutex *block)
{
    return block->magic == POSIX_MUTEX_MAGIC && block->size == sizeof *block &&
           std::strncmp(block->bootId, BootId().c_str(), sizeof block->bootId) == 0;
}

PosixSharedMutex *MapFile(int fd)
{
    void *p = SYS_MMAP(nullptr, sizeof(PosixSharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        PosixSetErrno(errno);
        return nullptr;
    }
    return static_cast<PosixSharedMutex *>(p);
}

// Writes a fresh mutex file beside `path` and renames it into place, so
// that the path never shows a half-made block. Answers the open descriptor
// (with our shared flock) and its mapping; the caller holds the named lock.
int WriteFreshFile(const std::string &path, PosixSharedMutex **block)
{
    std::string temp = PosixDirectoryOf(path) + "/.razova-mutex-" + std::to_string(getpid());
    int fd = SYS_CALL(Open, open, temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PosixSetErrno(errno);
        return -1;
    }
    *block = nullptr;
    if (SYS_CALL(Ftruncate, ftruncate, fd, sizeof(PosixSharedMutex)) != 0 || SYS_CALL(Flock, flock, fd, LOCK_SH) != 0)
        PosixSetErrno(errno);
    else *block = MapFile(fd);
    if (*block && InitBlock(*block)) {
        if (SYS_CALL(Rename, rename, temp.c_str(), path.c_str()) == 0) return fd;
        PosixSetErrno(errno);
    }
    if (*block) munmap(*block, sizeof(PosixSharedMutex));
    *block = nullptr;
    unlink(temp.c_str());
    close(fd);
    return -1;
}

// The mapping of the named mutex at `path`, made or shared; the caller holds
// the named lock. *existed tells whether some handle already held it.
PosixMutexMapping *OpenNamedMapping(const std::string &path, bool *existed)
{
    *existed = false;
    PosixSharedMutex *block = nullptr;
    int fd = SYS_CALL(Open, open, path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0 && errno != ENOENT) {
        PosixSetErrno(errno);
        return nullptr;
    }
    if (fd >= 0) {
        struct stat st {};
        if (SYS_CALL(Fstat, fstat, fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            OsSetLastError(OS_ERROR_INVALID_HANDLE);  // the name belongs to another kind
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> guard(g_mappingsLock);
            PosixMutexMapping *ours = nullptr;
            if (g_named) {
                auto it = g_named->find({st.st_dev, st.st_ino});
                if (it != g_named->end()) ours = it->second;
            }
            if (ours) {
                close(fd);
                ++ours->handles;
                *existed = true;
                return ours;
            }
        }
        // Held elsewhere exactly when the exclusive flock is refused.
        if (SYS_CALL(Flock, flock, fd, LOCK_EX | LOCK_NB) != 0 &&
            st.st_size >= static_cast<off_t>(sizeof(PosixSharedMutex)) && (block = MapFile(fd)) != nullptr) {
            if (BlockValid(block) && SYS_CALL(Flock, flock, fd, LOCK_SH) == 0) {
                *existed = true;
            } else {
                munmap(block, sizeof(PosixSharedMutex));
                block = nullptr;
            }
        }
        if (!block) {
            // Unheld, or not a block of this boot and layout: replaced.
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0 && (fd = WriteFreshFile(path, &block)) < 0) return nullptr;

    auto *mapping = new PosixMutexMapping;
    struct stat st {};
    fstat(fd, &st);
    mapping->block = block;
    mapping->fd = fd;
    mapping->dev = st.st_dev;
    mapping->ino = st.st_ino;
    mapping->path = path;
    mapping->handles = 1;
    std::lock_guard<std::mutex> guard(g_mappingsLock);
    if (!g_named) g_named = new std::map<std::pair<dev_t, ino_t>, PosixMutexMapping *>;
    (*g_named)[{st.st_dev, st.st_ino}] = mapping;
    return mapping;
}

PosixMutexMapping *NewUnnamedMapping()
{
    void *p = SYS_MMAP(nullptr, sizeof(PosixSharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        PosixSetErrno(errno);
        return nullptr;
    }
    auto *block = static_cast<PosixSharedMutex *>(p);
    if (!InitBlock(block)) {
        munmap(p, sizeof(PosixSharedMutex));
        return nullptr;
    }
    auto *mapping = new PosixMutexMapping;
    mapping->block = block;
    mapping->handles = 1;
    return mapping;
}

// Bookkeeping of the thread that has just taken the mutex.
// Relaxed: the mutex itself orders one owner's bookkeeping before the
// next one's, and a thread never reads an id older than its own last
// store; a full fence here only lengthened every hold of the lock.
void Acquired(PosixMutexMapping *mapping)
{
    pid_t self = CurrentThreadId();
    if (mapping->ownerTid.load(std::memory_order_relaxed) == self) {
        ++mapping->recursion;
    } else {
        mapping->ownerTid.store(self, std::memory_order_relaxed);
        mapping->recursion = 1;
    }
}

// Ends one handle's use of its mapping. Named: the caller holds the named
// lock.
void DropMapping(PosixMutexMapping *mapping)
{
    bool retained;
    {
        std::lock_guard<std::mutex> guard(g_mappingsLock);
        if (--mapping->handles > 0) return;
        if (mapping->fd >= 0) {
            g_named->erase({mapping->dev, mapping->ino});
            if (g_named->empty()) {
                delete g_named;
                g_named = nullptr;
            }
        }
        pid_t owner = mapping->ownerTid.load();
        retained = owner != 0 && (owner == CurrentThreadId() || ThreadOfOursRuns(owner));
    }
    // A block that a thread of ours owns stays mapped for good; the mapping
    // keeps the file open, and so our flock: the mutex still counts as held.
    if (!retained) munmap(mapping->block, sizeof(PosixSharedMutex));
    if (mapping->fd >= 0) {
        close(mapping->fd);
        // The last holder anywhere removes the file, so none piles up.
        int probe = open(mapping->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (probe >= 0) {
            if (fstat(probe, &st) == 0 && st.st_dev == mapping->dev && st.st_ino == mapping->ino &&
                flock(probe, LOCK_EX | LOCK_NB) == 0)
                unlink(mapping->path.c_str());
            close(probe);
        }
        mapping->fd = -1;
    }
    delete mapping;
}

}  // namespace

OsHandle OsCreateMutex(bool initialOwner, const char *name, bool *alreadyExisted)
{
    if (alreadyExisted) *alreadyExisted = false;
    if (PosixFaultInjected(OS_FAULT_CREATE_MUTEX)) return nullptr;

    bool existed = false;
    PosixMutexMapping *mapping = nullptr;
    if (name) {
        std::string path;
        if (!PosixObjectPath(name, "", &path)) return nullptr;
        PosixNamedLock lock;
        if (!lock.Acquire(PosixDirectoryOf(path))) return nullptr;
        mapping = OpenNamedMapping(path, &existed);
        if (!mapping) return nullptr;
        // Taken under the named lock, so no other process can get in first.
        if (initialOwner && !existed && pthread_mutex_lock(&mapping->block->mutex) == 0) Acquired(mapping);
    } else {
        mapping = NewUnnamedMapping();
        if (!mapping) return nullptr;
        if (initialOwner && pthread_mutex_lock(&mapping->block->mutex) == 0) Acquired(mapping);
    }

    OsHandle handle = PosixNewHandle(PosixKind::Mutex, -1);
    PosixObject *object = static_cast<PosixObject *>(handle);
    object->mapping = mapping;
    object->shared = mapping->block;
    object->mapSize = sizeof(PosixSharedMutex);
    if (alreadyExisted) *alreadyExisted = existed;
    OsSetLastError(existed ? OS_ERROR_ALREADY_EXISTS : OS_ERROR_SUCCESS);
    return handle;
}

bool OsNamedMutexExists(const char *name)
{
    std::string path;
    if (!name || !PosixObjectPath(name, "", &path)) return false;
    PosixNamedLock lock;
    if (!lock.Acquire(PosixDirectoryOf(path))) return false;
    int fd = SYS_CALL(Open, open, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    // Every holder keeps a shared flock on the file, this process's own
    // handles included: held exactly when an exclusive one is refused.
    struct stat st {};
    bool held = SYS_CALL(Fstat, fstat, fd, &st) == 0 && S_ISREG(st.st_mode) &&
                SYS_CALL(Flock, flock, fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

bool OsReleaseMutex(OsHandle handle)
{
    PosixObject *mutex = PosixObjectOfKind(handle, PosixKind::Mutex);
    if (!mutex) return false;
    PosixMutexMapping *mapping = mutex->mapping;
    // Only the owner may release; its bookkeeping changes while it still
    // holds the mutex, since the next owner writes the same fields at once.
    if (mapping->ownerTid.load(std::memory_order_relaxed) != CurrentThreadId()) {
        OsSetLastError(OS_ERROR_NOT_OWNER);
        return false;
    }
    int recursion = mapping->recursion;
    if (--mapping->recursion == 0) mapping->ownerTid.store(0, std::memory_order_relaxed);
    int rc = pthread_mutex_unlock(&mutex->shared->mutex);
    if (rc != 0) {
        mapping->ownerTid = CurrentThreadId();
        mapping->recursion = recursion;
        if (rc == EPERM) OsSetLastError(OS_ERROR_NOT_OWNER);
        else PosixSetErrno(rc);
        return false;
    }
    return true;
}

namespace {

// A timed lock on the monotonic clock. The race detector does not intercept
// this call, so it is told of the lock by hand; otherwise every later unlock
// reads to it as the unlock of a free mutex.
int ClockLock(pthread_mutex_t *m, const timespec *deadline)
{
#if defined(RAZOVA_TSAN)
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
#endif
    int rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
#if defined(RAZOVA_TSAN)
    bool held = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(m, held ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
#endif
    return rc;
}

}  // namespace

uint32_t PosixWaitMutex(PosixObject *mutex, uint32_t timeoutMs)
{
    pthread_mutex_t *m = &mutex->shared->mutex;
    // Tried first: a free mutex is taken without reading the clock.
    int rc = pthread_mutex_trylock(m);
    if (rc == EBUSY && timeoutMs == OS_INFINITE) {
        rc = pthread_mutex_lock(m);
    } else if (rc == EBUSY && timeoutMs != 0) {
        int64_t deadline = PosixMonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        timespec at{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
        rc = ClockLock(m, &at);
    }
    switch (rc) {
    case 0: Acquired(mutex->mapping); return OS_WAIT_OBJECT_0;
    case EOWNERDEAD:
        // Without this the next unlock would make the mutex unusable for good.
        pthread_mutex_consistent(m);
        mutex->mapping->ownerTid = 0;  // the dead owner's count goes with it
        Acquired(mutex->mapping);
        return OS_WAIT_ABANDONED_0;
    case EBUSY:
    case ETIMEDOUT: return OS_WAIT_TIMEOUT;
    default: PosixSetErrno(rc); return OS_WAIT_FAILED;
    }
}

void PosixCloseMutex(PosixObject *mutex)
{
    PosixMutexMapping *mapping = mutex->mapping;
    delete mutex;
    if (mapping->path.empty()) {
        DropMapping(mapping);
        return;
    }
    PosixNamedLock lock;
    lock.Acquire(PosixDirectoryOf(mapping->path));  // without it the file may just stay behind
    DropMapping(mapping);
}
