// Handles of the POSIX backend: the registry of live records, their
// validation and OsCloseHandle, and small helpers of the sync files.
#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace {

// Every record from construction to destruction. The set exists only while
// some record does: nothing of it is left to free when the library is
// unloaded, and nothing is destroyed under a thread that ends during exit.
// Shared for lookups, which every call on a handle makes (several per
// queued job, from many threads at once); exclusive for changes.
std::shared_mutex g_registryLock;
std::unordered_set<const PosixObject *> *g_live = nullptr;

// Raised, under the exclusive lock, whenever a handle stops being valid.
// A thread remembers the last few handles it found live together with this
// count; while the count is unchanged they are still live, and are known so
// without the registry's lock (the queue path makes several calls on the
// same few handles for every job).
std::atomic<uint64_t> g_invalidations{0};

struct KnownLive {
    const PosixObject *object = nullptr;
    uint64_t invalidations = 0;
};
// Enough for the worker's whole round: up to seven members of its wait set
// and the queue's mutex. Taken in turn, fewer slots than handles in a cycle
// would miss every time.
const int KNOWN_LIVE_SLOTS = 8;
thread_local KnownLive t_knownLive[KNOWN_LIVE_SLOTS];
thread_local int t_nextKnownLive = 0;

bool IsLive(const PosixObject *object)
{
    return g_live && g_live->count(object) && object->magic == POSIX_OBJECT_MAGIC;
}

// Validates the handle and invalidates it in one step, so that of two
// concurrent closes only one proceeds.
PosixObject *TakeObject(OsHandle handle)
{
    std::lock_guard<std::shared_mutex> guard(g_registryLock);
    auto *object = static_cast<PosixObject *>(handle);
    if (!IsLive(object)) return nullptr;
    object->magic = 0;
    ++g_invalidations;
    return object;
}

}  // namespace

namespace {
std::atomic<uint64_t> g_serials{0};
}

PosixObject::PosixObject() : serial(++g_serials)
{
    std::lock_guard<std::shared_mutex> guard(g_registryLock);
    if (!g_live) g_live = new std::unordered_set<const PosixObject *>;
    g_live->insert(this);
}

PosixObject::~PosixObject()
{
    std::lock_guard<std::shared_mutex> guard(g_registryLock);
    ++g_invalidations;
    g_live->erase(this);
    if (g_live->empty()) {
        delete g_live;
        g_live = nullptr;
    }
}

PosixObject *PosixObjectOf(OsHandle handle)
{
    if (!handle) return nullptr;
    auto *object = static_cast<PosixObject *>(handle);
    const uint64_t invalidations = g_invalidations.load(std::memory_order_acquire);
    for (const KnownLive &known : t_knownLive)
        if (known.object == object && known.invalidations == invalidations) return object;
    std::shared_lock<std::shared_mutex> guard(g_registryLock);
    if (!IsLive(object)) return nullptr;
    // Read again under the lock: a count read before it may be older than
    // the object itself.
    t_knownLive[t_nextKnownLive] = {object, g_invalidations.load(std::memory_order_relaxed)};
    t_nextKnownLive = (t_nextKnownLive + 1) % KNOWN_LIVE_SLOTS;
    return object;
}

bool OsCloseHandle(OsHandle handle)
{
    if (!handle) return true;
    PosixObject *object = TakeObject(handle);
    if (!object) {
        OsSetLastError(OS_ERROR_INVALID_HANDLE);
        return false;
    }
    switch (object->kind) {
    case PosixKind::Process: PosixCloseProcess(object); break;
    case PosixKind::File: PosixCloseFile(object); break;
    case PosixKind::Thread: PosixCloseThread(object); break;
    case PosixKind::Mutex: PosixCloseMutex(object); break;
    case PosixKind::NamedEvent: PosixCloseNamedEvent(object); break;
    case PosixKind::WordEvent: delete object; break;
    case PosixKind::Event:
    case PosixKind::Semaphore:
    case PosixKind::Timer:
        close(object->fd);
        delete object;
        break;
    }
    return true;
}

OsHandle PosixNewHandle(PosixKind kind, int fd)
{
    auto *object = new PosixObject;
    object->kind = kind;
    object->fd = fd;
    return object;
}

PosixObject *PosixNewEventfdObject(PosixKind kind, unsigned initialValue, int extraFlags)
{
    int fd = SYS_CALL(Eventfd, eventfd, initialValue, extraFlags | EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        PosixSetErrno(errno);
        return nullptr;
    }
    return static_cast<PosixObject *>(PosixNewHandle(kind, fd));
}

bool PosixFaultInjected(OsFaultPoint point)
{
    uint32_t error = 0;
    if (!OsFaultHit(point, &error)) return false;
    OsSetLastError(error);
    return true;
}

int64_t PosixMonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string PosixDirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool PosixNamedLock::Acquire(const std::string &directory)
{
    std::string lockPath = directory + "/" + POSIX_NAMED_LOCK_FILE;
    fd = SYS_CALL(Open, open, lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PosixSetErrno(errno);
        return false;
    }
    while (SYS_CALL(Flock, flock, fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        PosixSetErrno(errno);
        close(fd);
        fd = -1;
        return false;
    }
    return true;
}

PosixNamedLock::~PosixNamedLock()
{
    if (fd >= 0) close(fd);  // drops the flock
}
