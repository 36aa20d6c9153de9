// The waits. poll() watches every member (a thread's last set of several
// members stays in an epoll instance of its own, see WaitSet); then the ready
// ones are taken in index order and the first one taken wins. A semaphore is ready while its
// count (in memory) is above zero, whatever its doorbell says. A member lost
// to another waiter between poll and take (an auto-reset event, a semaphore
// count, a timer expiry) sends us back to poll with what is left of the
// timeout.
#include "platform/posix/sync.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The last set of several members this thread waited on, registered in an
// epoll instance: the worker waits on the same few objects again and again,
// and poll() registers with every one of them and unregisters again at every
// wait, a measurable share of a queued job's cost. Level-triggered, so it
// reports what poll() would. Members are told apart by their serial
// numbers: a member closed since may have left its descriptor, and even its
// record, to a new object.
struct WaitSet {
    int epoll = -1;
    uint32_t count = 0;
    uint64_t serials[OS_MAXIMUM_WAIT_OBJECTS] = {};

    void Forget()
    {
        if (epoll >= 0) close(epoll);
        epoll = -1;
        count = 0;
    }
    ~WaitSet() { Forget(); }
};
thread_local WaitSet t_waitSet;

bool Matches(const WaitSet &set, uint32_t count, PosixObject *const *objects)
{
    if (set.epoll < 0 || set.count != count) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (set.serials[i] != objects[i]->serial) return false;
    return true;
}

// This thread's epoll instance for the set, made when the set differs from
// the last one; -1 when none can be had (a member twice, no descriptors
// left): then poll() serves.
int EpollFor(uint32_t count, PosixObject *const *objects)
{
    WaitSet &set = t_waitSet;
    if (Matches(set, count, objects)) return set.epoll;
    set.Forget();
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        epoll_event event{};
        // A semaphore's doorbell edge-triggered: every ring is an edge, and
        // the count lives in memory, so the bell need not be emptied at
        // every wake-up (a read per job served).
        event.events = objects[i]->kind == PosixKind::Semaphore ? EPOLLIN | EPOLLET : EPOLLIN;
        event.data.u32 = i;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, objects[i]->fd, &event) != 0) {
            close(epoll);
            return -1;
        }
    }
    set.epoll = epoll;
    set.count = count;
    for (uint32_t i = 0; i < count; ++i) set.serials[i] = objects[i]->serial;
    return epoll;
}

// poll() over the members, through this thread's epoll instance for sets of
// several; *edges tells that the semaphores' bells were watched by their
// edges.
int PollMembers(uint32_t count, PosixObject *const *objects, pollfd *fds, int timeoutMs, bool *edges)
{
    int epoll = count > 1 ? EpollFor(count, objects) : -1;
    *edges = epoll >= 0;
    if (epoll < 0) return poll(fds, count, timeoutMs);
    epoll_event events[OS_MAXIMUM_WAIT_OBJECTS];
    int ready = epoll_wait(epoll, events, static_cast<int>(count), timeoutMs);
    if (ready < 0) return ready;
    for (uint32_t i = 0; i < count; ++i) fds[i].revents = 0;
    for (int k = 0; k < ready; ++k) fds[events[k].data.u32].revents = static_cast<short>(events[k].events);
    return ready;
}

}  // namespace

bool PosixTakeMember(PosixObject *object)
{
    uint64_t value = 0;
    switch (object->kind) {
    case PosixKind::Event: {
#if defined(RAZOVA_TSAN)
        std::lock_guard<std::mutex> guard(object->lock);  // see OsSetEvent
#endif
        bool taken =
            object->manualReset || read(object->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
        // Orders the setter's work before ours (see OsSetEvent).
        (void)object->sets.load(std::memory_order_acquire);
        return taken;
    }
    case PosixKind::Semaphore: return PosixTakeSemaphore(object);
    case PosixKind::Timer: return read(object->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    case PosixKind::Process: PosixOnProcessEnded(object); return true;  // the pidfd stays readable
    case PosixKind::Thread: {
        std::lock_guard<std::mutex> guard(object->lock);  // see ThreadMain
        return true;
    }
    case PosixKind::NamedEvent: return true;
    case PosixKind::Mutex:
    case PosixKind::WordEvent:
    case PosixKind::File: break;
    }
    return false;
}

namespace {

// Waits for any of the pollable `objects`; answers the index taken, or
// OS_WAIT_TIMEOUT / OS_WAIT_FAILED.
uint32_t WaitAny(uint32_t count, PosixObject *const *objects, uint32_t timeoutMs)
{
    // A count of the first member outranks everything: taken at once.
    if (objects[0]->kind == PosixKind::Semaphore) {
        if (PosixTakeSemaphore(objects[0])) return 0;
        if (count == 1 && timeoutMs == 0) return OS_WAIT_TIMEOUT;
    }
    // Semaphore members: we count as a sleeper on each until we return.
    struct Sleeping {
        uint32_t count;
        PosixObject *const *objects;
        Sleeping(uint32_t n, PosixObject *const *o) : count(n), objects(o)
        {
            for (uint32_t i = 0; i < count; ++i)
                if (objects[i]->kind == PosixKind::Semaphore) ++objects[i]->sleepers;
        }
        ~Sleeping()
        {
            for (uint32_t i = 0; i < count; ++i)
                if (objects[i]->kind == PosixKind::Semaphore) --objects[i]->sleepers;
        }
    } sleeping(count, objects);
    pollfd fds[OS_MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) fds[i] = {objects[i]->fd, POLLIN, 0};
    const bool infinite = timeoutMs == OS_INFINITE;
    const int64_t deadline = infinite ? 0 : PosixMonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
        int pollMs = -1;
        if (!infinite) {
            int64_t left = deadline - PosixMonotonicNs();
            pollMs = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        }
        // A count is waiting: poll only to learn which members ahead of it
        // are signalled too.
        for (uint32_t i = 0; i < count; ++i)
            if (objects[i]->kind == PosixKind::Semaphore && objects[i]->count.load() > 0) pollMs = 0;
        bool edges = false;
        int ready = PollMembers(count, objects, fds, pollMs, &edges);
        if (ready < 0) {
            if (errno == EINTR) continue;
            PosixSetErrno(errno);
            return OS_WAIT_FAILED;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (objects[i]->kind == PosixKind::Semaphore) {
                if (fds[i].revents & POLLIN) PosixAnswerSemaphoreBell(objects[i], !edges);
                if (!(fds[i].revents & POLLNVAL) && PosixTakeSemaphore(objects[i])) return i;
            }
            if (!fds[i].revents) continue;
            if (fds[i].revents & POLLNVAL) {  // closed while we waited
                OsSetLastError(OS_ERROR_INVALID_HANDLE);
                return OS_WAIT_FAILED;
            }
            if (objects[i]->kind != PosixKind::Semaphore && PosixTakeMember(objects[i])) return i;
        }
        if (!infinite && PosixMonotonicNs() >= deadline) return OS_WAIT_TIMEOUT;
    }
}

// The record of a handle that can be a member of a wait, or null (error set).
PosixObject *Waitable(OsHandle handle)
{
    PosixObject *object = PosixObjectOf(handle);
    if (object && object->kind != PosixKind::File &&
        (object->kind == PosixKind::Mutex || object->kind == PosixKind::WordEvent || object->fd >= 0))
        return object;
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace

uint32_t OsWaitForSingleObject(OsHandle handle, uint32_t timeoutMs)
{
    PosixReapOrphans();
    PosixObject *object = Waitable(handle);
    if (!object) return OS_WAIT_FAILED;
    if (object->kind == PosixKind::Mutex) return PosixWaitMutex(object, timeoutMs);
    if (object->kind == PosixKind::WordEvent) return PosixWaitWordEvent(object, timeoutMs);
    return WaitAny(1, &object, timeoutMs);
}

uint32_t OsWaitForMultipleObjects(uint32_t count, const OsHandle *handles, uint32_t timeoutMs)
{
    PosixReapOrphans();
    if (PosixFaultInjected(OS_FAULT_WAIT_MULTIPLE)) return OS_WAIT_FAILED;
    if (count == 0 || count > OS_MAXIMUM_WAIT_OBJECTS || !handles) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return OS_WAIT_FAILED;
    }
    PosixObject *objects[OS_MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) {
        objects[i] = Waitable(handles[i]);
        if (!objects[i]) return OS_WAIT_FAILED;
        // A mutex and a word event have no descriptor to poll.
        if (objects[i]->kind == PosixKind::Mutex || objects[i]->kind == PosixKind::WordEvent) {
            OsSetLastError(OS_ERROR_NOT_SUPPORTED);
            return OS_WAIT_FAILED;
        }
    }
    uint32_t result = PosixWaitOnWord(count, objects, timeoutMs);
    if (result == POSIX_WAIT_ELSEWHERE) result = WaitAny(count, objects, timeoutMs);
    return result < count ? OS_WAIT_OBJECT_0 + result : result;
}
