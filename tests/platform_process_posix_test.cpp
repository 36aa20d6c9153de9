// What only POSIX can get wrong about children: descriptors leaking into
// them, zombies, and hosts that reap or ignore SIGCHLD.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace {

// Lists the child's open descriptors into args[0], one "fd target" a line.
int ListFdsHelper(const std::vector<std::string> &args)
{
    if (args.empty()) return 2;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    std::string out;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
        char target[4096];
        ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        out += std::string(e->d_name) + " " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    }
    closedir(dir);
    return test::WriteFileBytes(args[0], out) ? 0 : 1;
}
test::HelperRegistration g_listFds("process-list-fds", &ListFdsHelper);

std::string SelfExe()
{
    char self[OS_PATH_BUFFER];
    EXPECT_TRUE(OsGetExecutablePath(self, sizeof self));
    return self;
}

// True when pid is a zombie left to this process to reap.
bool ZombieOfOurs(uint32_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size() || stat[paren + 2] != 'Z') return false;
    return std::atoi(stat.c_str() + paren + 4) == getpid();
}

// Makes clone3 fail with ENOSYS in this process from now on, as older
// kernels and some sandboxes do, then starts a child through the layer and
// writes what happened into args[0].
int WithoutClone3Helper(const std::vector<std::string> &args)
{
    if (args.empty()) return 2;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return test::WriteFileBytes(args[0], std::string("no seccomp: ") + strerror(errno)) ? 0 : 1;
    if (syscall(SYS_clone3, nullptr, 0) != -1 || errno != ENOSYS) return 3;

    std::string result;
    uint32_t pid = 0;
    OsHandle child = test::StartHelper("process-exit", {}, &pid);
    if (!child) result += "start failed " + std::to_string(OsGetLastError()) + "; ";
    else if (!test::WaitProcess(child, 30000)) result += "no end; ";
    else if (ZombieOfOurs(pid)) result += "zombie; ";
    OsCloseHandle(child);
    std::string missing = args[0] + ".missing";
    if (OsCreateProcess(missing.c_str(), "", nullptr, nullptr) || OsGetLastError() != OS_ERROR_FILE_NOT_FOUND)
        result += "missing file not reported; ";
    return test::WriteFileBytes(args[0], result.empty() ? "ok" : result) ? 0 : 1;
}
test::HelperRegistration g_withoutClone3("process-start-without-clone3", &WithoutClone3Helper);

// A host that made itself a subreaper gets started programs back as its
// children: the layer reaps them then. Writes what went wrong into args[0].
int SubreaperHelper(const std::vector<std::string> &args)
{
    if (args.empty() || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    std::string result;
    uint32_t pid = 0;
    OsHandle child = test::StartHelper("process-exit", {}, &pid);
    if (!child) result += "start failed; ";
    else if (!test::WaitProcess(child, 30000)) result += "no end; ";
    OsCloseHandle(child);
    if (ZombieOfOurs(pid)) result += "zombie after close; ";
    // Closed while it still runs: reaped by a later call once it ended.
    OsHandle running = test::StartHelper("process-hold", {"-"}, &pid);
    OsHandle watcher = running ? OsOpenProcess(pid) : nullptr;
    if (!watcher) return 3;
    OsCloseHandle(running);
    kill(static_cast<pid_t>(pid), SIGKILL);
    test::Eventually([&] { return ZombieOfOurs(pid); });
    OsWaitForSingleObject(watcher, 30000);
    OsCloseHandle(watcher);
    if (ZombieOfOurs(pid)) result += "zombie of a closed handle; ";
    return test::WriteFileBytes(args[0], result.empty() ? "ok" : result) ? 0 : 1;
}
test::HelperRegistration g_subreaper("process-subreaper", &SubreaperHelper);

// Children of this process, from every thread's children list.
std::set<std::string> Children()
{
    std::set<std::string> children;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return children;
    while (dirent *t = readdir(tasks)) {
        if (t->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + t->d_name + "/children");
        for (std::string pid; f >> pid;) children.insert(pid);
    }
    closedir(tasks);
    return children;
}

TEST(PlatformProcessPosix, FailedStartLeavesNoChildAndGivesTheSystemMessage)
{
    std::string dir = test::NewDir("bad-exe");
    std::string text = test::JoinPath(dir, "text-file"), garbage = test::JoinPath(dir, "garbage");
    ASSERT_TRUE(test::WriteFileBytes(text, "not a program\n"));
    ASSERT_TRUE(test::WriteFileBytes(garbage, std::string("\x01\x02\x03 binary junk", 16)));
    ASSERT_EQ(chmod(text.c_str(), 0644), 0);
    ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
    struct Case {
        std::string exe;
        std::string cwd;
        int err;
    } cases[] = {
        {test::JoinPath(dir, "missing"), "", ENOENT},
        {text, "", EACCES},
        {garbage, "", ENOEXEC},
        {SelfExe(), test::JoinPath(dir, "no-such-dir"), ENOENT},
    };
    std::set<std::string> before = Children();
    for (const Case &c : cases) {
        uint32_t pid = 7;
        EXPECT_EQ(
            OsCreateProcess(c.exe.c_str(), "--helper process-exit", c.cwd.empty() ? nullptr : c.cwd.c_str(), &pid),
            nullptr)
            << c.exe;
        EXPECT_EQ(pid, 0u);
        char message[256];
        OsFormatErrorMessage(OsGetLastError(), message, sizeof message);
        EXPECT_STREQ(message, strerror(c.err)) << c.exe;
    }
    EXPECT_EQ(Children(), before);
}

// Runs a helper that writes its findings into the file it is given; what
// it wrote, or "helper failed".
std::string HelperReport(const char *helperName)
{
    std::string out = test::JoinPath(test::ScratchDir(), std::string(helperName) + ".txt");
    OsHandle helper = test::StartHelper(helperName, {out});
    bool ended = helper && test::WaitProcess(helper, 60000);
    OsCloseHandle(helper);
    std::string result;
    return ended && test::ReadFileBytes(out, &result) ? result : "helper failed";
}

TEST(PlatformProcessPosix, StartsChildrenWhereClone3IsMissing)
{
    std::string result = HelperReport("process-start-without-clone3");
    if (result.rfind("no seccomp", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "ok");
}

TEST(PlatformProcessPosix, NoDescriptorOfTheHostReachesTheChild)
{
    std::string marker = test::JoinPath(test::ScratchDir(), "inherited-marker");
    ASSERT_TRUE(test::WriteFileBytes(marker, "x"));
    int leaky = open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    std::string out = test::JoinPath(test::ScratchDir(), "fds.txt");
    OsHandle child = test::StartHelper("process-list-fds", {out});
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(test::WaitProcess(child, 30000));
    OsCloseHandle(child);
    close(leaky);
    close(pipeFds[0]);
    close(pipeFds[1]);

    std::string listing;
    ASSERT_TRUE(test::ReadFileBytes(out, &listing));
    std::istringstream lines(listing);
    std::set<int> fds;
    for (std::string line; std::getline(lines, line);) {
        fds.insert(atoi(line.c_str()));
        EXPECT_EQ(line.find(marker), std::string::npos) << line;
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << listing;
}

TEST(PlatformProcessPosix, StartedProgramIsNeverOurChild)
{
    // Never our child, so nothing of ours is left when it ends, however
    // long after its handle was closed: the system's reaper takes it.
    uint32_t pid = 0;
    OsHandle ended = test::StartHelper("process-exit", {}, &pid);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(Children().count(std::to_string(pid)), 0u);
    EXPECT_EQ(OsWaitForSingleObject(ended, 30000), OS_WAIT_OBJECT_0);
    EXPECT_FALSE(ZombieOfOurs(pid));
    EXPECT_TRUE(OsCloseHandle(ended));

    OsHandle running = test::StartHelper("process-hold", {"-"}, &pid);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(Children().count(std::to_string(pid)), 0u);
    OsHandle watcher = OsOpenProcess(pid);
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(OsCloseHandle(running));
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_EQ(OsWaitForSingleObject(watcher, 30000), OS_WAIT_OBJECT_0);
    EXPECT_FALSE(ZombieOfOurs(pid));
    OsCloseHandle(watcher);
}

TEST(PlatformProcessPosix, SubreaperHostHasItsChildrenReaped) { EXPECT_EQ(HelperReport("process-subreaper"), "ok"); }

TEST(PlatformProcessPosix, HostThatReapsOrIgnoresChildrenDoesNotBreakWaits)
{
    sigset_t maskBefore, maskAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    struct sigaction ignore = {}, saved = {}, now = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);

    uint32_t pid = 0;
    OsHandle child = test::StartHelper("process-exit", {}, &pid);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(OsWaitForSingleObject(child, 30000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(OsWaitForSingleObject(child, 0), OS_WAIT_OBJECT_0) << "stays signalled";
    EXPECT_TRUE(OsCloseHandle(child));
    EXPECT_FALSE(ZombieOfOurs(pid));

    // The layer left the host's disposition and signal mask alone.
    sigaction(SIGCHLD, &saved, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&maskBefore, sig), sigismember(&maskAfter, sig)) << sig;

    // A host that reaps every child never takes ours, nor the process that
    // started it; the wait reports the end.
    child = test::StartHelper("process-exit", {}, &pid);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(OsWaitForSingleObject(child, 30000), OS_WAIT_OBJECT_0);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) EXPECT_NE(reaped, static_cast<pid_t>(pid));
    EXPECT_EQ(OsGetProcessId(child), pid);
    EXPECT_TRUE(OsCloseHandle(child));
}

struct NameSearch {
    uint32_t pid;
    std::string name;
};

bool FindName(uint32_t pid, const char *name, void *context)
{
    auto *search = static_cast<NameSearch *>(context);
    if (pid != search->pid) return true;
    search->name = name;
    return false;
}

TEST(PlatformProcessPosix, ListShowsTheWholeExecutableNameOfARemovedOrForeignFile)
{
    // A long name, past the 15 characters that comm keeps.
    std::string exe = test::JoinPath(test::NewDir("bin"), "proxy-binary-with-a-long-name");
    std::string self = SelfExe();
    if (link(self.c_str(), exe.c_str()) != 0) {
        std::string bytes;
        ASSERT_TRUE(test::ReadFileBytes(self, &bytes));
        ASSERT_TRUE(test::WriteFileBytes(exe, bytes));
        ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    }
    std::string ready = "listed-" + std::to_string(OsGetCurrentProcessId());
    uint32_t pid = 0;
    OsHandle child =
        OsCreateProcess(exe.c_str(), ("--helper process-hold " + test::QuoteArg(ready)).c_str(), nullptr, &pid);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(OsWaitForProcessReady(child, ready.c_str(), 30000), OS_WAIT_OBJECT_0);
    ASSERT_EQ(unlink(exe.c_str()), 0);

    NameSearch search{pid, ""};
    EXPECT_TRUE(OsEnumProcesses(&FindName, &search));
    EXPECT_EQ(search.name, "proxy-binary-with-a-long-name");

    // Seen by another user, whose /proc/<pid>/exe read is refused: comm and
    // argv[0] still give the whole name. The effective uid is changed for
    // one thread only (the raw system call, not the process-wide wrapper).
    if (geteuid() == 0) {
        std::string seenAsOther;
        int exeReadError = 0;
        std::thread other([&] {
            if (syscall(SYS_setresuid, -1, 65534, -1) != 0) return;
            char target[256];
            std::string link = "/proc/" + std::to_string(pid) + "/exe";
            exeReadError = readlink(link.c_str(), target, sizeof target) < 0 ? errno : 0;
            NameSearch asOther{pid, ""};
            OsEnumProcesses(&FindName, &asOther);
            seenAsOther = asOther.name;
            syscall(SYS_setresuid, -1, 0, -1);
        });
        other.join();
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(exeReadError, EACCES) << "the fallback was not reached";
        EXPECT_EQ(seenAsOther, "proxy-binary-with-a-long-name");
    }
    EXPECT_TRUE(OsTerminateProcess(child));
    EXPECT_TRUE(test::WaitProcess(child, 10000));
    OsCloseHandle(child);
}

TEST(PlatformProcessPosix, SharedLibraryLookupAndItsErrors)
{
    // A system library, so that only the layer is under test.
    void *library = OsLoadLibrary("libm.so.6");
    ASSERT_NE(library, nullptr);
    EXPECT_NE(OsGetLibrarySymbol(library, "cos"), nullptr);
    EXPECT_EQ(OsGetLibrarySymbol(library, "NoSuchSymbolAnywhere"), nullptr);
    char message[512];
    OsFormatErrorMessage(OsGetLastError(), message, sizeof message);
    EXPECT_NE(std::strstr(message, "NoSuchSymbolAnywhere"), nullptr) << message;
    OsFreeLibrary(library);

    std::string missing = test::JoinPath(test::ScratchDir(), "missing-library.so");
    EXPECT_EQ(OsLoadLibrary(missing.c_str()), nullptr);
    OsFormatErrorMessage(OsGetLastError(), message, sizeof message);
    EXPECT_NE(std::strstr(message, "missing-library.so"), nullptr) << message;
}

}  // namespace

namespace {

bool Listed(uint32_t pid)
{
    NameSearch search{pid, ""};
    EXPECT_TRUE(OsEnumProcesses(&FindName, &search));
    return !search.name.empty();
}

TEST(PlatformProcessPosix, EndedProcessWaitingToBeReapedIsNotListed)
{
    // Started programs end up with the system's reaper, which may take its
    // time: until then they must not count as running.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    uint32_t pid = static_cast<uint32_t>(child);
    ASSERT_TRUE(test::Eventually([&] { return ZombieOfOurs(pid); }));
    EXPECT_FALSE(Listed(pid));
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(Listed(static_cast<uint32_t>(getpid())));
}

}  // namespace
