// Multiple waits that sleep on a word in memory. The worker's hand-over of
// a job was an eventfd write by the producer and an epoll_wait by the
// worker; a futex wake and wait cost less, and nothing at all while the
// worker is busy. So a thread in a multiple wait sleeps on a word of its
// own (`PosixWaiter`):
// - a semaphore member counts in memory; its release raises the word of
//   every thread registered on it and wakes the one marked asleep;
// - members that other processes or the kernel signal (named events, the
//   process end, timers, threads, unnamed events) are handed to one watcher
//   thread per waiting thread, blocked in epoll_wait without a timeout. A
//   member's registration is one-shot: when it fires, the watcher marks it
//   in `fired` and raises the word; the waiter arms it again only once it
//   has looked at the member, so a member that stays signalled cannot make
//   the watcher spin.
// After every wake the members are taken in index order as before: the
// watcher only says where to look. Since it runs a little later than the
// set it reports, the members ahead of the one about to be taken are looked
// at directly (one zero-timeout poll) when they may be signalled unseen:
// unnamed events when some event of this process was set since the last
// look (OsEventSets), the other kinds always. What a look finds signalled
// and leaves so stays marked for the next wait, and a count taken just
// after an event ahead of it was set goes back for the event. The worker's
// set has only its shutdown event ahead of the jobs, so a job costs no
// system call on the waiter's side but the futex wait.
//
// No wake-up is lost. The waiter reads the word (a), looks at the members
// (b), marks itself asleep (c) and sleeps on the word only while it still
// holds the value read at (a) (d). A release raises the count (1), raises
// the word (2) and wakes the waiter if marked asleep (3). All of these are
// sequentially consistent. If (b) missed the count, (b) came before (1), so
// (a) came before (2): either (2) comes before the kernel's compare in (d),
// which then returns at once, or it comes after it; then (3) comes after (c)
// and sees the mark, and its wake finds the waiter queued, since the kernel
// compares and queues under the same lock the wake takes. The watcher marks
// `fired` before it raises the word, and the waiter swaps `fired` after (a):
// the same argument. A waiter registers on a semaphore before (a), so the
// release at (1) sees it. A ringer clears the mark when it wakes: one wake
// is enough for the one thread that sleeps on a word, and the waiter marks
// itself again before it sleeps again.
#include "platform/posix/sync.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

struct PosixWaiter {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> asleep{0};
    // Bit i: member i of the watched set fired (its registration waits to
    // be armed again), or a look left it signalled: the next look sees it.
    std::atomic<uint64_t> fired{0};
};

namespace {

long Futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *deadline)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Ring(PosixWaiter *waiter)
{
    waiter->word.fetch_add(1);
    if (waiter->asleep.exchange(0)) Futex(&waiter->word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

const uint64_t STOP_TAG = OS_MAXIMUM_WAIT_OBJECTS;  // the watcher's own eventfd

bool InProcess(const PosixObject *object) { return object->kind == PosixKind::Semaphore; }

// The watcher of one waiting thread and the set it watches for it. Members
// are told apart by serial numbers, as in the epoll set of wait.cpp.
struct Watcher {
    int epoll = -1;
    int stop = -1;
    pthread_t thread{};
    bool running = false;
    std::atomic<bool> broken{false};  // its epoll_wait failed: it has ended
    PosixWaiter *waiter = nullptr;
    uint32_t count = 0;  // members of the watched set, 0 when none is
    uint64_t serials[OS_MAXIMUM_WAIT_OBJECTS] = {};
    PosixObject *objects[OS_MAXIMUM_WAIT_OBJECTS] = {};
    int fds[OS_MAXIMUM_WAIT_OBJECTS] = {};  // -1 for in-process members
};

void *WatcherMain(void *argument)
{
    auto *watcher = static_cast<Watcher *>(argument);
    epoll_event events[OS_MAXIMUM_WAIT_OBJECTS + 1];
    for (;;) {
        int ready = epoll_wait(watcher->epoll, events, OS_MAXIMUM_WAIT_OBJECTS + 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Cannot watch any more: every member is to be looked at, and the
            // waiter gives up on this way at its next wait.
            watcher->broken.store(true);
            watcher->waiter->fired.store(~0ull);
            Ring(watcher->waiter);
            return nullptr;
        }
        uint64_t fired = 0;
        for (int k = 0; k < ready; ++k) {
            if (events[k].data.u64 == STOP_TAG) return nullptr;
            fired |= 1ull << events[k].data.u64;
        }
        watcher->waiter->fired.fetch_or(fired);
        Ring(watcher->waiter);
    }
}

void ForgetWatcherInChild();

bool Start(Watcher *watcher, PosixWaiter *waiter)
{
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetWatcherInChild);
    (void)registered;
    watcher->waiter = waiter;
    watcher->epoll = epoll_create1(EPOLL_CLOEXEC);
    watcher->stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = STOP_TAG;
    bool ok = watcher->epoll >= 0 && watcher->stop >= 0 &&
              epoll_ctl(watcher->epoll, EPOLL_CTL_ADD, watcher->stop, &stop) == 0;
    if (ok) {
        // No signal of the host's lands on it, and its stack stays small.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 64 * 1024);
        ok = pthread_create(&watcher->thread, &attributes, WatcherMain, watcher) == 0;
        pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    watcher->running = ok;
    if (!ok) {
        if (watcher->epoll >= 0) close(watcher->epoll);
        if (watcher->stop >= 0) close(watcher->stop);
        watcher->epoll = watcher->stop = -1;
    }
    return ok;
}

void Stop(Watcher *watcher)
{
    if (!watcher->running) return;
    uint64_t one = 1;
    (void)!write(watcher->stop, &one, sizeof one);
    pthread_join(watcher->thread, nullptr);
    close(watcher->epoll);
    close(watcher->stop);
    watcher->epoll = watcher->stop = -1;
    watcher->running = false;
    watcher->broken.store(false);
    watcher->count = 0;
    watcher->waiter->fired.store(0);
}

struct WaitState {
    PosixWaiter waiter;
    Watcher watcher;
    uint32_t lastSets = 0;
    ~WaitState() { Stop(&watcher); }
};
thread_local WaitState t_wait;

// A forked child has no watcher thread, only its descriptors: the forking
// thread's next wait starts one of its own.
void ForgetWatcherInChild()
{
    Watcher &watcher = t_wait.watcher;
    if (!watcher.running) return;
    close(watcher.epoll);
    close(watcher.stop);
    watcher.epoll = watcher.stop = -1;
    watcher.running = false;
    watcher.count = 0;
    t_wait.waiter.fired.store(0);
}

bool Matches(const Watcher &watcher, uint32_t count, PosixObject *const *objects)
{
    if (watcher.count != count) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (watcher.serials[i] != objects[i]->serial) return false;
    return true;
}

bool Arm(const Watcher &watcher, int op, uint32_t index)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = index;
    return epoll_ctl(watcher.epoll, op, watcher.fds[index], &event) == 0;
}

// Hands the set's other members to the watcher, unless it watches this set
// already; false when it cannot (a member twice, no descriptors or thread
// to be had). *fresh: the registration is new, and the watcher may not
// have reported yet what is signalled already.
bool Watch(WaitState *state, uint32_t count, PosixObject *const *objects, bool *fresh)
{
    Watcher &watcher = state->watcher;
    *fresh = false;
    if (watcher.broken.load()) {
        Stop(&watcher);
        return false;
    }
    if (watcher.running && Matches(watcher, count, objects)) return true;
    if (!watcher.running && !Start(&watcher, &state->waiter)) return false;
    // A member closed since took its registration with it, and its
    // descriptor's number may be another file's now: only the live ones
    // are taken out.
    for (uint32_t i = 0; i < watcher.count; ++i) {
        PosixObject *old = watcher.fds[i] >= 0 ? PosixObjectOf(watcher.objects[i]) : nullptr;
        if (old && old->serial == watcher.serials[i]) epoll_ctl(watcher.epoll, EPOLL_CTL_DEL, watcher.fds[i], nullptr);
    }
    watcher.count = 0;
    state->waiter.fired.store(0);
    *fresh = true;
    for (uint32_t i = 0; i < count; ++i) {
        watcher.serials[i] = objects[i]->serial;
        watcher.objects[i] = objects[i];
        watcher.fds[i] = InProcess(objects[i]) ? -1 : objects[i]->fd;
        if (watcher.fds[i] >= 0 && !Arm(watcher, EPOLL_CTL_ADD, i)) {
            for (uint32_t k = 0; k < i; ++k)
                if (watcher.fds[k] >= 0) epoll_ctl(watcher.epoll, EPOLL_CTL_DEL, watcher.fds[k], nullptr);
            return false;
        }
    }
    watcher.count = count;
    return true;
}

// Registers the thread's word with the set's semaphores for one wait.
struct Registration {
    uint32_t count;
    PosixObject *const *objects;
    PosixWaiter *waiter;
    Registration(uint32_t n, PosixObject *const *o, PosixWaiter *w) : count(n), objects(o), waiter(w)
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (!InProcess(objects[i])) continue;
            std::lock_guard<std::mutex> guard(objects[i]->waitersLock);
            objects[i]->waiters.push_back(waiter);
            objects[i]->wordWaiters.fetch_add(1);
        }
    }
    ~Registration()
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (!InProcess(objects[i])) continue;
            std::lock_guard<std::mutex> guard(objects[i]->waitersLock);
            auto &list = objects[i]->waiters;
            list.erase(std::find(list.begin(), list.end(), waiter));
            objects[i]->wordWaiters.fetch_sub(1);
        }
    }
};

enum : uint32_t { NONE = 0xFFFFFFFFu };

// Whether a member stays signalled once a wait has taken it.
bool StaysSignalled(const PosixObject *object)
{
    switch (object->kind) {
    case PosixKind::Event: return object->manualReset;
    case PosixKind::NamedEvent:
    case PosixKind::Process:
    case PosixKind::Thread: return true;
    default: return false;
    }
}

// The first of the events ahead of member `limit` that is signalled now,
// taken; NONE when none is. Records what it saw in revents.
uint32_t TakeEventSetAhead(uint32_t limit, PosixObject *const *objects, short *revents, bool *failed)
{
    pollfd fds[OS_MAXIMUM_WAIT_OBJECTS];
    uint32_t looked[OS_MAXIMUM_WAIT_OBJECTS];
    nfds_t n = 0;
    for (uint32_t i = 0; i < limit; ++i) {
        if (objects[i]->kind != PosixKind::Event && objects[i]->kind != PosixKind::NamedEvent) continue;
        fds[n] = {objects[i]->fd, POLLIN, 0};
        looked[n++] = i;
    }
    if (n == 0 || poll(fds, n, 0) <= 0) return NONE;
    for (nfds_t k = 0; k < n; ++k) {
        uint32_t i = looked[k];
        revents[i] = fds[k].revents;
        if (!revents[i]) continue;
        if (revents[i] & POLLNVAL) {
            OsSetLastError(OS_ERROR_INVALID_HANDLE);
            *failed = true;
            return NONE;
        }
        if (PosixTakeMember(objects[i])) return i;
    }
    return NONE;
}

// Polls the members that need a direct look (all of them with `lookAll`)
// and leaves what it saw in revents; false (error set) when poll fails.
bool LookDirectly(const WaitState &state, uint32_t count, PosixObject *const *objects, uint64_t fired, uint32_t sets,
                  bool lookAll, short *revents)
{
    // The first member that may be taken without a direct look: a count, or
    // a member the watcher saw signalled.
    uint32_t first = count;
    for (uint32_t i = 0; i < count && first == count; ++i)
        if ((InProcess(objects[i]) && objects[i]->count.load() > 0) || (fired >> i & 1)) first = i;
    const bool setsMoved = sets != state.lastSets;
    pollfd fds[OS_MAXIMUM_WAIT_OBJECTS];
    uint32_t looked[OS_MAXIMUM_WAIT_OBJECTS];
    nfds_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (InProcess(objects[i])) continue;
        // Without a candidate nothing but an unnamed event needs a look: the
        // watcher reports the others while we sleep.
        bool unseen = objects[i]->kind == PosixKind::Event ? setsMoved : first < count && i < first;
        if (lookAll || (fired >> i & 1) || unseen) {
            fds[n] = {objects[i]->fd, POLLIN, 0};
            looked[n++] = i;
        }
    }
    if (n == 0) return true;
    while (poll(fds, n, 0) < 0) {
        if (errno == EINTR) continue;
        PosixSetErrno(errno);
        return false;
    }
    for (nfds_t k = 0; k < n; ++k) revents[looked[k]] = fds[k].revents;
    return true;
}

// Takes the first member, in index order, that has a count or was seen
// signalled; NONE when none could be taken.
uint32_t TakeFirst(uint32_t count, PosixObject *const *objects, const short *revents, bool *failed)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (InProcess(objects[i])) {
            if (PosixTakeSemaphore(objects[i])) return i;
            continue;
        }
        if (!revents[i]) continue;
        if (revents[i] & POLLNVAL) {  // closed while we waited
            OsSetLastError(OS_ERROR_INVALID_HANDLE);
            *failed = true;
            return NONE;
        }
        if (PosixTakeMember(objects[i])) return i;
    }
    return NONE;
}

// What the look found signalled and left so stays marked: the next wait
// looks at it directly, since the watcher would report it again only some
// time after. The other fired members are armed again.
void MarkWhatIsLeft(WaitState *state, uint32_t count, PosixObject *const *objects, uint64_t fired, const short *revents,
                    uint32_t taken)
{
    Watcher &watcher = state->watcher;
    uint64_t keep = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (InProcess(objects[i])) continue;
        const bool signalled = revents[i] && !(revents[i] & POLLNVAL);
        if (i == taken ? StaysSignalled(objects[i]) : signalled) {
            keep |= 1ull << i;
        } else if ((fired >> i & 1) && i < watcher.count && !Arm(watcher, EPOLL_CTL_MOD, i)) {
            // Closed meanwhile: the next wait registers its set afresh.
            watcher.count = 0;
        }
    }
    if (keep) state->waiter.fired.fetch_or(keep);
}

// One look at the members in index order; the index taken or NONE.
// `lookAll`: every member is looked at directly, as a poll() would.
uint32_t LookOnce(WaitState *state, uint32_t count, PosixObject *const *objects, bool lookAll, bool *failed)
{
    const uint64_t fired = state->waiter.fired.exchange(0);
    const uint32_t sets = OsEventSets();
    short revents[OS_MAXIMUM_WAIT_OBJECTS] = {};
    if (!LookDirectly(*state, count, objects, fired, sets, lookAll, revents)) {
        // Nothing was looked at: whatever fired is still to be seen.
        state->waiter.fired.fetch_or(fired);
        *failed = true;
        return NONE;
    }
    // Every unnamed event was looked at when the count moved.
    state->lastSets = sets;
    uint32_t taken = TakeFirst(count, objects, revents, failed);
    if (taken != NONE && InProcess(objects[taken]) && OsEventSets() != sets) {
        // An event set after our look, by a thread that then released the
        // count we took, came first: the count goes back.
        uint32_t ahead = TakeEventSetAhead(taken, objects, revents, failed);
        if (ahead != NONE || *failed) {
            PosixGiveBackSemaphore(objects[taken]);
            taken = ahead;
        }
    }
    MarkWhatIsLeft(state, count, objects, fired, revents, taken);
    return taken;
}

timespec DeadlineAfter(uint32_t timeoutMs)
{
    int64_t ns = PosixMonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return deadline;
}

}  // namespace

void PosixRingWaiters(PosixObject *semaphore)
{
    // The wakes are made once the lock is let go: a waiter woken under it
    // would run, find its count and block on the lock at once to leave.
    // A waiter may have left, and even ended, by then: a wake of a word no
    // one sleeps on is a spurious wake-up at worst (see SetWordEvent).
    std::atomic<uint32_t> *sleepers[8];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(semaphore->waitersLock);
        for (PosixWaiter *waiter : semaphore->waiters) {
            waiter->word.fetch_add(1);
            if (!waiter->asleep.exchange(0)) continue;
            if (n < sizeof sleepers / sizeof sleepers[0]) sleepers[n++] = &waiter->word;
            else Futex(&waiter->word, FUTEX_WAKE_PRIVATE, 1, nullptr);
        }
    }
    for (size_t k = 0; k < n; ++k) Futex(sleepers[k], FUTEX_WAKE_PRIVATE, 1, nullptr);
}

uint32_t PosixWaitOnWord(uint32_t count, PosixObject *const *objects, uint32_t timeoutMs)
{
    // Sets without a count in memory gain nothing here: poll() serves them.
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) any = any || InProcess(objects[i]);
    if (!any || count < 2) return POSIX_WAIT_ELSEWHERE;
    // A count of the first member outranks everything: taken at once.
    if (InProcess(objects[0]) && PosixTakeSemaphore(objects[0])) return 0;
    WaitState &state = t_wait;
    bool fresh = false;
    if (!Watch(&state, count, objects, &fresh)) return POSIX_WAIT_ELSEWHERE;
    Registration registration(count, objects, &state.waiter);
    PosixWaiter &waiter = state.waiter;
    const bool infinite = timeoutMs == OS_INFINITE;
    const timespec deadline = infinite ? timespec{} : DeadlineAfter(timeoutMs);
    // A zero timeout and a fresh registration look at everything, as the
    // last look before a time-out does.
    bool lookAll = fresh || timeoutMs == 0;
    bool timedOut = false;
    for (;;) {
        const uint32_t seen = waiter.word.load();
        bool failed = false;
        uint32_t taken = LookOnce(&state, count, objects, lookAll, &failed);
        if (failed) return OS_WAIT_FAILED;
        if (taken != NONE) return taken;
        if (timedOut || timeoutMs == 0) return OS_WAIT_TIMEOUT;
        lookAll = false;
        waiter.asleep.store(1);
        long rc = Futex(&waiter.word, FUTEX_WAIT_BITSET_PRIVATE, seen, infinite ? nullptr : &deadline);
        waiter.asleep.store(0);
        if (rc == 0 || errno == EAGAIN || errno == EINTR) continue;
        if (errno != ETIMEDOUT) {
            PosixSetErrno(errno);
            return OS_WAIT_FAILED;
        }
        // One last look at everything; what came as the time ran out counts.
        timedOut = true;
        lookAll = true;
    }
}

void OsReleaseWaitState() { Stop(&t_wait.watcher); }
