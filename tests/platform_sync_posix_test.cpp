// What only the POSIX backend of the synchronisation objects promises: its
// files in the runtime directory, the FIFO and timerfd pitfalls, descriptors
// closed on exec, and the limits of its waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/object.h"
#include "test_support.h"

namespace {

std::string ObjectPath(const char *name)
{
    std::string path;
    EXPECT_TRUE(PosixObjectPath(name, "", &path));
    return path;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

int FdOf(OsHandle handle) { return PosixObjectOf(handle)->fd; }

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// args: event name, ready event. Holds the named event, signalled, until killed.
int HoldSetEventHelper(const std::vector<std::string> &args)
{
    OsHandle event = OsCreateEvent(true, true, args[0].c_str());
    OsHandle ready = OsOpenEvent(OS_EVENT_MODIFY_STATE, args[1].c_str());
    if (!event || !ready || !OsSetEvent(ready)) return 1;
    OsHandle never = OsCreateEvent(true, false, nullptr);
    OsWaitForSingleObject(never, 60000);
    return 2;
}
test::HelperRegistration g_holdSet("sync-posix-hold-set-event", &HoldSetEventHelper);

size_t Entries(const char *dir)
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

// Whether every thread but this one sits in an epoll wait. A fork while a
// thread is still starting can hand the child a runtime lock that nobody
// will release (the address sanitizer's, for one), and the child hangs.
bool OthersWaitInEpoll()
{
    const std::string self = std::to_string(gettid());
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream calls(task.path() / "syscall");
        long number = -1;
        if (!(calls >> number) || (number != SYS_epoll_wait && number != SYS_epoll_pwait)) return false;
    }
    return true;
}

}  // namespace

TEST(SyncPosix, MutexAndSingleWaitEventCannotBeMembersOfAMultipleWait)
{
    OsHandle event = OsCreateEvent(true, true, nullptr);
    struct Case {
        const char *name;
        OsHandle handle;
        bool isMutex;
    } cases[] = {
        {"mutex", OsCreateMutex(false, nullptr, nullptr), true},
        {"single-wait event", OsCreateSingleWaitEvent(), false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.handle, nullptr);
        if (!c.isMutex) OsSetEvent(c.handle);
        OsHandle set[] = {event, c.handle};
        EXPECT_EQ(OsWaitForMultipleObjects(2, set, 0), OS_WAIT_FAILED);
        EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(OsWaitForMultipleObjects(1, &c.handle, 0), OS_WAIT_FAILED);
        EXPECT_EQ(OsWaitForSingleObject(c.handle, 0), OS_WAIT_OBJECT_0);  // alone it is fine
        if (c.isMutex) {
            EXPECT_TRUE(OsReleaseMutex(c.handle));
        }
        OsCloseHandle(c.handle);
    }
    OsCloseHandle(event);
}

TEST(SyncPosix, NamedEventsAreManualResetOnly)
{
    OsSetLastError(0);
    EXPECT_EQ(OsCreateEvent(false, false, "AutoNamed"), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_SUPPORTED);
}

TEST(SyncPosix, NamedObjectFilesLiveExactlyAsLongAsTheirHolders)
{
    std::string eventPath = ObjectPath("FileEvent"), mutexPath = ObjectPath("FileMutex");
    OsHandle event = OsCreateEvent(true, false, "FileEvent");
    OsHandle event2 = OsOpenEvent(OS_EVENT_ALL_ACCESS, "FileEvent");
    OsHandle mutex = OsCreateMutex(false, "FileMutex", nullptr);
    OsHandle mutex2 = OsCreateMutex(false, "FileMutex", nullptr);
    ASSERT_TRUE(event && event2 && mutex && mutex2);
    struct stat st {};
    ASSERT_EQ(lstat(eventPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(mutexPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    OsCloseHandle(event);
    OsCloseHandle(mutex);
    EXPECT_TRUE(Exists(eventPath));
    EXPECT_TRUE(Exists(mutexPath));
    OsCloseHandle(event2);
    OsCloseHandle(mutex2);
    EXPECT_FALSE(Exists(eventPath));
    EXPECT_FALSE(Exists(mutexPath));
}

TEST(SyncPosix, OneNameCannotBeTwoKinds)
{
    OsHandle event = OsCreateEvent(true, false, "Shared");
    ASSERT_NE(event, nullptr);
    OsSetLastError(0);
    EXPECT_EQ(OsCreateMutex(false, "Shared", nullptr), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
    OsCloseHandle(event);

    OsHandle mutex = OsCreateMutex(false, "Shared", nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(OsCreateEvent(true, false, "Shared"), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsOpenEvent(OS_EVENT_ALL_ACCESS, "Shared"), nullptr);
    OsCloseHandle(mutex);
}

TEST(SyncPosix, LeftoverMutexFileIsReplacedNotTrusted)
{
    // A file nobody holds, say from another boot, whose lock would never be
    // released: here a foreign header with a locked-looking body.
    std::string path = ObjectPath("Leftover");
    ASSERT_TRUE(test::WriteFileBytes(path, std::string(4096, '\xff')));
    bool existed = true;
    OsHandle mutex = OsCreateMutex(true, "Leftover", &existed);
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(OsReleaseMutex(mutex));
    EXPECT_EQ(OsWaitForSingleObject(mutex, 0), OS_WAIT_OBJECT_0);
    EXPECT_TRUE(OsReleaseMutex(mutex));
    OsCloseHandle(mutex);
}

TEST(SyncPosix, PendingByteOfADeadHolderDoesNotSignalAFreshEvent)
{
    // The holder dies with the event set while another descriptor of the FIFO
    // (a probe that does not take the directory lock) keeps the pipe, and
    // its byte, alive.
    OsHandle ready = OsCreateEvent(true, false, "ProbeReady");
    OsHandle helper = test::StartHelper("sync-posix-hold-set-event", {"Probed", "ProbeReady"});
    ASSERT_NE(helper, nullptr);
    ASSERT_EQ(OsWaitForSingleObject(ready, 20000), OS_WAIT_OBJECT_0);
    int probe = open(ObjectPath("Probed").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(OsTerminateProcess(helper));
    ASSERT_TRUE(test::WaitProcess(helper, 20000));
    OsCloseHandle(helper);

    EXPECT_FALSE(PosixNamedEventExists("Probed"));
    EXPECT_EQ(OsOpenEvent(OS_EVENT_ALL_ACCESS, "Probed"), nullptr);
    OsHandle fresh = OsCreateEvent(true, false, "Probed");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_SUCCESS);
    EXPECT_EQ(OsWaitForSingleObject(fresh, 0), OS_WAIT_TIMEOUT);
    EXPECT_TRUE(PosixNamedEventExists("Probed"));
    close(probe);
    OsCloseHandle(fresh);
    OsCloseHandle(ready);
}

TEST(SyncPosix, CancelLeavesAnExpiryThatAlreadyCame)
{
    OsHandle timer = OsCreateWaitableTimer();
    ASSERT_TRUE(OsSetWaitableTimer(timer, -1, 1000));  // 100 ns from now
    ASSERT_TRUE(test::Eventually([&] { return Readable(FdOf(timer)); }));
    EXPECT_TRUE(OsCancelWaitableTimer(timer));
    EXPECT_EQ(OsWaitForSingleObject(timer, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(OsWaitForSingleObject(timer, 1200), OS_WAIT_TIMEOUT);  // and the period is gone
    OsCloseHandle(timer);
}

TEST(SyncPosix, DescriptorsAreClosedOnExec)
{
    const int maxFd = 1024;
    std::vector<bool> before(maxFd);
    for (int fd = 0; fd < maxFd; ++fd) before[fd] = fcntl(fd, F_GETFD) >= 0;
    OsHandle handles[] = {
        OsCreateEvent(true, false, nullptr),
        OsCreateEvent(true, false, "CloexecEvent"),
        OsCreateSemaphore(0, 1),
        OsCreateWaitableTimer(),
        OsCreateMutex(false, "CloexecMutex", nullptr),
    };
    for (OsHandle h : handles) ASSERT_NE(h, nullptr);
    // Every new descriptor, including the mutex file's.
    int added = 0;
    for (int fd = 0; fd < maxFd; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || before[fd]) continue;
        ++added;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_GE(added, 5);
    for (OsHandle h : handles) OsCloseHandle(h);
}

TEST(SyncPosix, UnusableRuntimeDirectoryFailsNamedObjects)
{
    std::string base = test::NewDir("runtime");
    std::string saved = std::getenv("XDG_RUNTIME_DIR");
    OsSetEnvironment("XDG_RUNTIME_DIR", base.c_str());
    std::string dir = base + "/razova";

    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);  // open to others
    EXPECT_EQ(OsCreateEvent(true, false, "Refused"), nullptr);
    EXPECT_EQ(OsCreateMutex(false, "Refused", nullptr), nullptr);
    ASSERT_EQ(rmdir(dir.c_str()), 0);

    std::string elsewhere = test::NewDir("elsewhere");
    chmod(elsewhere.c_str(), 0700);
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
    EXPECT_EQ(OsCreateEvent(true, false, "Refused"), nullptr);
    EXPECT_EQ(OsCreateMutex(false, "Refused", nullptr), nullptr);
    EXPECT_EQ(OsOpenEvent(OS_EVENT_ALL_ACCESS, "Refused"), nullptr);
    ASSERT_EQ(unlink(dir.c_str()), 0);

    OsHandle works = OsCreateEvent(true, false, "Refused");  // made properly now
    EXPECT_NE(works, nullptr);
    OsCloseHandle(works);
    OsSetEnvironment("XDG_RUNTIME_DIR", saved.c_str());
}

TEST(SyncPosix, EventOfKilledHoldersIsRemovedWhenFound)
{
    // Each holder is killed, so no close removes its FIFO: an open that finds
    // one unheld removes it, and a creation clears every one it finds.
    OsHandle ready = OsCreateEvent(true, false, "KilledReady");
    ASSERT_NE(ready, nullptr);
    const char *names[] = {"KilledOpened", "KilledSwept1", "KilledSwept2"};
    std::vector<OsHandle> helpers;
    for (const char *name : names) {
        OsResetEvent(ready);
        helpers.push_back(test::StartHelper("sync-posix-hold-set-event", {name, "KilledReady"}));
        ASSERT_NE(helpers.back(), nullptr);
        ASSERT_EQ(OsWaitForSingleObject(ready, 20000), OS_WAIT_OBJECT_0);
    }
    for (OsHandle helper : helpers) {
        ASSERT_TRUE(OsTerminateProcess(helper));
        ASSERT_TRUE(test::WaitProcess(helper, 20000));
        OsCloseHandle(helper);
    }
    for (const char *name : names) EXPECT_TRUE(Exists(ObjectPath(name))) << name;
    EXPECT_EQ(OsOpenEvent(OS_EVENT_ALL_ACCESS, "KilledOpened"), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(ObjectPath("KilledOpened")));
    EXPECT_TRUE(Exists(ObjectPath("KilledSwept1")));

    // The creation keeps what is held: its own new event and "KilledReady".
    OsHandle other = OsCreateEvent(true, false, "KilledOther");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(Exists(ObjectPath("KilledSwept1")));
    EXPECT_FALSE(Exists(ObjectPath("KilledSwept2")));
    EXPECT_TRUE(Exists(ObjectPath("KilledOther")));
    EXPECT_TRUE(Exists(ObjectPath("KilledReady")));
    EXPECT_EQ(OsWaitForSingleObject(ready, 0), OS_WAIT_OBJECT_0) << "a held event keeps its state";
    OsCloseHandle(other);
    OsCloseHandle(ready);
}

// The semaphore counts in memory and rings its eventfd only for waiters
// that may sleep: a release while nobody waits leaves the doorbell quiet.
// One release of two counts wakes both of two threads in a multiple wait
// (behind another member, as the worker waits).
TEST(SyncPosix, SemaphoreRingsOnlyForSleepersAndWakesEachOfThem)
{
    OsHandle semaphore = OsCreateSemaphore(0, 10);
    OsHandle ahead = OsCreateEvent(false, false, nullptr);
    ASSERT_TRUE(semaphore && ahead);
    PosixObject *object = PosixObjectOf(semaphore);
    ASSERT_TRUE(OsReleaseSemaphore(semaphore, 1, nullptr));
    EXPECT_FALSE(Readable(object->fd));
    EXPECT_EQ(OsWaitForSingleObject(semaphore, 0), OS_WAIT_OBJECT_0);

    std::atomic<int> woken{0};
    OsHandle set[] = {ahead, semaphore};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 2; ++i)
        sleepers.emplace_back([&] {
            if (OsWaitForMultipleObjects(2, set, 120000) == OS_WAIT_OBJECT_0 + 1) ++woken;
        });
    // Multiple waits register their words with the semaphore.
    ASSERT_TRUE(test::Eventually([&] { return object->wordWaiters.load() == 2; }));
    ASSERT_TRUE(OsReleaseSemaphore(semaphore, 2, nullptr));
    // A sleeper that missed its wake-up would still find the count when
    // its wait runs out: it must be awake long before that.
    bool bothAwake = test::Eventually([&] { return woken.load() == 2; }, 20000);
    if (!bothAwake) OsSetEvent(ahead);  // frees the one left asleep
    for (std::thread &t : sleepers) t.join();
    EXPECT_TRUE(bothAwake);
    EXPECT_EQ(object->wordWaiters.load(), 0);
    EXPECT_EQ(OsWaitForSingleObject(semaphore, 0), OS_WAIT_TIMEOUT);
    OsCloseHandle(ahead);
    OsCloseHandle(semaphore);
}

// A thread remembers handles it found live; one that another thread has
// closed since is refused all the same. The handle of a running thread
// keeps its record alive after the close, so the refusal cannot come from
// freed memory.
std::atomic<bool> g_blockedThreadWoke{false};

uint32_t BlockUntilSet(void *event)
{
    OsWaitForSingleObject(static_cast<OsHandle>(event), OS_INFINITE);
    g_blockedThreadWoke = true;
    return 0;
}

TEST(SyncPosix, HandleClosedByAnotherThreadIsRefusedWhereItWasUsedBefore)
{
    g_blockedThreadWoke = false;
    OsHandle go = OsCreateEvent(true, false, nullptr);
    ASSERT_NE(go, nullptr);
    OsHandle thread = OsCreateThread(BlockUntilSet, go);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(OsWaitForSingleObject(thread, 0), OS_WAIT_TIMEOUT);
    std::thread([&] { EXPECT_TRUE(OsCloseHandle(thread)); }).join();
    EXPECT_EQ(OsWaitForSingleObject(thread, 0), OS_WAIT_FAILED);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
    OsSetEvent(go);
    ASSERT_TRUE(test::Eventually([] { return g_blockedThreadWoke.load(); }));  // done with `go`
    OsCloseHandle(go);
}

// A thread keeps the set it last waited on registered for its next wait. A
// member closed since, whose descriptor and even record a new object may
// have taken over, must not leave the new one unwatched.
TEST(SyncPosix, KeptWaitSetFollowsClosedAndReplacedMembers)
{
    // Ahead: an event (the set is kept in an epoll instance) or a semaphore
    // (the other members are kept by the watcher thread).
    for (OsHandle ahead : {OsCreateEvent(false, false, nullptr), OsCreateSemaphore(0, 1)}) {
        OsHandle old = OsCreateEvent(false, false, nullptr);
        ASSERT_TRUE(ahead && old);
        OsHandle set[] = {ahead, old};
        EXPECT_EQ(OsWaitForMultipleObjects(2, set, 0), OS_WAIT_TIMEOUT);
        int oldFd = FdOf(old);
        OsCloseHandle(old);
        // The same descriptor number, and most likely the same record.
        OsHandle replacement = OsCreateEvent(false, false, nullptr);
        ASSERT_NE(replacement, nullptr);
        EXPECT_EQ(FdOf(replacement), oldFd);
        set[1] = replacement;
        std::thread setter([&] { OsSetEvent(replacement); });
        EXPECT_EQ(OsWaitForMultipleObjects(2, set, 20000), OS_WAIT_OBJECT_0 + 1);
        setter.join();
        OsCloseHandle(ahead);
        OsCloseHandle(replacement);
    }
}

// The members of a multiple wait served by the watcher thread.
struct SemaphoreBesideEvent {
    OsHandle semaphore = OsCreateSemaphore(0, 1);
    OsHandle event = OsCreateEvent(false, false, nullptr);
    OsHandle set[2] = {semaphore, event};
    ~SemaphoreBesideEvent()
    {
        OsCloseHandle(event);
        OsCloseHandle(semaphore);
    }
};

// A multiple wait beside a semaphore starts a watcher thread with two
// descriptors; releasing the wait state, or the thread's end, takes back
// both.
TEST(SyncPosix, WatcherOfTheWaitsGoesWithTheWaitState)
{
#if defined(RAZOVA_TSAN)
    GTEST_SKIP() << "the race detector keeps a thread of its own in the process";
#endif
    SemaphoreBesideEvent members;
    ASSERT_TRUE(members.semaphore && members.event);
    OsHandle *set = members.set;
    OsHandle event = members.event;
    const size_t fds = Entries("/proc/self/fd");
    const size_t threads = Entries("/proc/self/task");
    std::thread([&] {
        EXPECT_EQ(OsWaitForMultipleObjects(2, set, 0), OS_WAIT_TIMEOUT);
        EXPECT_EQ(Entries("/proc/self/task"), threads + 2);
        EXPECT_EQ(Entries("/proc/self/fd"), fds + 2);
        OsReleaseWaitState();
        EXPECT_EQ(Entries("/proc/self/task"), threads + 1);
        EXPECT_EQ(Entries("/proc/self/fd"), fds);
        // The next wait makes it again and still sees a set.
        OsSetEvent(event);
        EXPECT_EQ(OsWaitForMultipleObjects(2, set, 0), OS_WAIT_OBJECT_0 + 1);
        EXPECT_EQ(Entries("/proc/self/fd"), fds + 2);
    }).join();
    // Not released: the thread's end took it.
    EXPECT_EQ(Entries("/proc/self/task"), threads);
    EXPECT_EQ(Entries("/proc/self/fd"), fds);
}

// A child forked while the thread's watcher runs inherits none of it: its
// waits must start a watcher of their own, not trust the parent's.
TEST(SyncPosix, ForkedChildWaitsWithAWatcherOfItsOwn)
{
#if defined(RAZOVA_TSAN)
    GTEST_SKIP() << "the race detector starts no thread in a child forked from threads";
#endif
    SemaphoreBesideEvent members;
    ASSERT_TRUE(members.semaphore && members.event);
    OsHandle *set = members.set;
    OsHandle event = members.event;
    ASSERT_EQ(OsWaitForMultipleObjects(2, set, 0), OS_WAIT_TIMEOUT);  // the watcher runs
    ASSERT_TRUE(test::Eventually(OthersWaitInEpoll));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread setter([&] { OsSetEvent(event); });
        auto start = std::chrono::steady_clock::now();
        // Without a watcher only the last look of a wait that ran out
        // would find the set.
        uint32_t got = OsWaitForMultipleObjects(2, set, 10000);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        setter.join();
        _exit(got == OS_WAIT_OBJECT_0 + 1 && ms.count() < 5000 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
