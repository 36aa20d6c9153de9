// Processes of the POSIX backend, waited on through a pidfd alone. A
// started program is never our child: an intermediate process starts it
// and ends at once, so when the program ends, however long after the
// library's teardown, the system's reaper takes it and no zombie or pidfd
// of ours is left behind. The pidfd names the process itself, not its pid,
// so nothing the host does with its own children (waitpid(-1), SIGCHLD
// ignored) can make a wait see the wrong process. The layer never calls
// waitpid(-1) and leaves the host's signal dispositions alone.
//
// A host that is a subreaper gets the program back as its child; then the
// layer reaps it: when a wait sees it ended, when its handle is closed, and,
// for one whose handle was closed while it ran, at the next process or wait
// call.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

extern char **environ;

namespace {

// waitid's id type for a pidfd (the kernel's P_PIDFD); older glibc headers
// do not name it.
const idtype_t ID_PIDFD = static_cast<idtype_t>(3);

int PidfdOpen(pid_t pid) { return SYS_CALL(PidfdOpen, pidfdOpen, pid, 0U); }

int PidfdSendSignal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

std::mutex g_orphanLock;
std::vector<PosixObject *> g_orphans;  // closed handles of children still running
// Whether g_orphans may hold any: every wait looks, and most find none
// without taking the lock.
std::atomic<bool> g_anyOrphans{false};

PosixObject *ProcessOf(OsHandle handle) { return PosixObjectOfKind(handle, PosixKind::Process); }

OsHandle NewProcessHandle(int pidfd, pid_t pid, bool isChild)
{
    OsHandle handle = PosixNewHandle(PosixKind::Process, pidfd);
    PosixObject *object = PosixObjectOf(handle);
    object->pid = pid;
    object->isChild = isChild;  // ours to reap, or someone else's
    return handle;
}

// Ends a process that a clone made and that did not exec: the raw call, so
// that no run-time hook runs in that copy (a race detector's _exit waits a
// second there).
[[noreturn]] void ExitClone(int code)
{
    for (;;) syscall(SYS_exit_group, code);
}

// Reaps the child behind a pidfd if it has ended. True when nothing is left
// to reap: reaped now, or already gone (ECHILD).
bool TryReap(int pidfd)
{
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(ID_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | __WALL) == 0) return info.si_pid != 0;
        if (errno != EINTR) return true;
    }
}

void ReapBlocking(int pidfd)
{
    siginfo_t info;
    while (waitid(ID_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | __WALL) != 0 && errno == EINTR) {}
}

// Marks every descriptor from 3 on close-on-exec, so that the exec closes
// them while the error pipe still works until then.
void CloseInheritedDescriptors(int errorFd, int maxFd)
{
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < maxFd; ++fd)  // kernels before 5.11
        if (fd != errorFd) close(fd);
}

// Runs in the child, which shares nothing with the parent's other threads
// but a copy of memory they may have left in any state: only
// async-signal-safe calls, no allocation, no locks.
[[noreturn]] void RunChild(int errorFd, int maxFd, const char *directory, const char *program, char *const *argv,
                           const sigset_t *parentMask, bool resetHandlers, bool newGroup)
{
    if (resetHandlers) {
        // clone3 would have done this (CLONE_CLEAR_SIGHAND): no handler of the
        // host may run in the child once signals are unblocked below.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action;
            if (sigaction(sig, nullptr, &action) != 0) continue;
            if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
    }
    int err = 0;
    if (directory && chdir(directory) != 0) {
        err = errno;
    } else if (newGroup && setpgid(0, 0) != 0) {
        err = errno;
    } else {
        CloseInheritedDescriptors(errorFd, maxFd);
        sigprocmask(SIG_SETMASK, parentMask, nullptr);
        execve(program, argv, environ);
        err = errno;
    }
    ssize_t ignored = write(errorFd, &err, sizeof err);
    (void)ignored;
    ExitClone(127);
}

// A fork-like clone with no exit signal: invisible to a waitpid without
// __WALL, so a host that reaps every child never takes one of ours. The
// exec makes the exit signal SIGCHLD again. pidfd, when not null, receives
// a pidfd of the new process. The caller's clone goes through the routed
// table; the intermediate's is a raw call, since it must touch nothing but
// its own stack (no atomics, no locks) in a copy of a threaded process.
long CloneQuietly(int *pidfd, bool *handlersCleared, bool routed)
{
    struct clone_args args;
    std::memset(&args, 0, sizeof args);
    args.flags = CLONE_CLEAR_SIGHAND | (pidfd ? CLONE_PIDFD : 0);
    args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
    args.exit_signal = 0;
    *handlersCleared = true;
    long pid = routed ? SYS_CALL(Clone3, clone3, &args, sizeof args) : syscall(SYS_clone3, &args, sizeof args);
    if (pid >= 0 || (errno != ENOSYS && errno != EINVAL)) return pid;
    // Kernels or sandboxes without clone3 (or without CLONE_CLEAR_SIGHAND,
    // before 5.5): clone takes the pidfd in its parent-tid slot, and the
    // child resets the handlers itself.
    *handlersCleared = false;
    return syscall(SYS_clone, static_cast<unsigned long>(pidfd ? CLONE_PIDFD : 0), nullptr, pidfd, nullptr, nullptr);
}

// What the intermediate process tells the caller: the started process, or
// why it did not start.
struct LaunchReport {
    pid_t pid;
    int err;
};

bool WriteAll(int fd, const void *data, size_t size)
{
    while (write(fd, data, size) < 0)
        if (errno != EINTR) return false;
    return true;
}

// The intermediate process. It starts the program as its own child and
// ends as soon as the caller holds a pidfd of it, so the program is never
// the caller's child: when it ends, however late, the system's reaper (the
// first process, or the nearest subreaper) takes it, and nothing is left in
// the caller. An exec that fails is reaped here. Same rules as RunChild.
[[noreturn]] void RunIntermediate(int reportFd, int ackFd, const int callerEnds[2], int maxFd, const char *directory,
                                  const char *program, char *const *argv, const sigset_t *parentMask,
                                  bool resetHandlers, bool newGroup)
{
    // The caller's ends of the two pipes: held here, they would keep the
    // acknowledgement from ever reading as end of file.
    close(callerEnds[0]);
    close(callerEnds[1]);
    LaunchReport report = {0, 0};
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        report.err = errno;
        WriteAll(reportFd, &report, sizeof report);
        ExitClone(127);
    }
    bool cleared = false;
    long pid = CloneQuietly(nullptr, &cleared, false);
    if (pid == 0) {
        close(errorPipe[0]);
        RunChild(errorPipe[1], maxFd, directory, program, argv, parentMask, resetHandlers, newGroup);
    }
    close(errorPipe[1]);
    if (pid < 0) {
        report.err = errno;
    } else {
        // End of file: the exec happened; an errno: it did not.
        ssize_t n;
        do {
            n = read(errorPipe[0], &report.err, sizeof report.err);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof report.err)) {
            siginfo_t info;
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | __WALL) != 0 && errno == EINTR) {}
        } else {
            report.err = 0;
            report.pid = static_cast<pid_t>(pid);
        }
    }
    WriteAll(reportFd, &report, sizeof report);
    // Alive until the caller has its pidfd: till then an ended program
    // stays our zombie, so its pid cannot name anything else.
    char byte;
    while (read(ackFd, &byte, 1) < 0 && errno == EINTR) {}
    ExitClone(0);
}

bool AmSubreaper()
{
    int flag = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0 && flag != 0;
}

bool ReadSmallFile(const char *path, char *buffer, size_t size, size_t *length)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    *length = got;
    return true;
}

const char *BaseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The executable file name of a process, as the process list reports it.
bool ProcessExeName(const char *pid, std::string *name)
{
    std::string dir = std::string("/proc/") + pid;
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink((dir + "/exe").c_str(), buffer, PATH_MAX);
    if (n > 0) {
        std::string path(buffer, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";  // the file was replaced or removed while running
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        *name = BaseName(path.c_str());
        return true;
    }
    // Another user's process, a kernel thread, or one that has ended and
    // waits to be reaped, which runs no more and is not listed.
    size_t length = 0;
    if (ReadSmallFile((dir + "/stat").c_str(), buffer, 512, &length)) {
        std::string stat(buffer, length);
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'))
            return false;
    }
    // comm holds the first 15 characters of the executable's name; argv[0]
    // may hold all of it.
    if (!ReadSmallFile((dir + "/comm").c_str(), buffer, 64, &length) || length == 0) return false;
    std::string comm(buffer, length);
    if (comm.back() == '\n') comm.pop_back();
    *name = comm;
    if (ReadSmallFile((dir + "/cmdline").c_str(), buffer, PATH_MAX, &length) && length > 0) {
        buffer[std::min(length, static_cast<size_t>(PATH_MAX))] = '\0';
        std::string argv0 = BaseName(buffer);  // cmdline is NUL-separated: this is argv[0]
        if (argv0.size() > comm.size() && argv0.compare(0, comm.size(), comm) == 0) *name = argv0;
    }
    return true;
}

}  // namespace

void PosixReapOrphans()
{
    if (!g_anyOrphans.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(g_orphanLock);
    for (size_t i = 0; i < g_orphans.size();) {
        PosixObject *orphan = g_orphans[i];
        if (!TryReap(orphan->fd)) {
            ++i;
            continue;
        }
        close(orphan->fd);
        delete orphan;
        g_orphans[i] = g_orphans.back();
        g_orphans.pop_back();
    }
    g_anyOrphans.store(!g_orphans.empty(), std::memory_order_release);
}

void PosixOnProcessEnded(PosixObject *object)
{
    if (!object->isChild) return;
    std::lock_guard<std::mutex> guard(object->lock);
    if (!object->reaped && TryReap(object->fd)) object->reaped = true;
}

void PosixCloseProcess(PosixObject *object)
{
    if (object->isChild) {
        bool done;
        {
            std::lock_guard<std::mutex> guard(object->lock);
            done = object->reaped || TryReap(object->fd);
        }
        if (!done) {
            std::lock_guard<std::mutex> guard(g_orphanLock);
            g_orphans.push_back(object);
            g_anyOrphans.store(true, std::memory_order_release);
            return;
        }
    }
    close(object->fd);
    delete object;
}

OsHandle OsCreateProcess(const char *exePath, const char *commandLine, const char *currentDirectory,
                         uint32_t *processId, uint32_t creationFlags)
{
    PosixReapOrphans();
    if (processId) *processId = 0;
    if (PosixFaultInjected(OS_FAULT_CREATE_PROCESS)) return nullptr;
    if (!exePath || exePath[0] == '\0') {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Everything the child needs is prepared here: it may not allocate.
    std::vector<std::string> args = OsSplitCommandLine(commandLine);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exePath));
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char *directory = currentDirectory && currentDirectory[0] != '\0' ? currentDirectory : nullptr;
    // A relative program path names a file of the caller's current directory,
    // as CreateProcess takes it, not one of the directory the child changes
    // into before its exec.
    std::string program = exePath;
    if (directory && exePath[0] != '/') {
        char here[PATH_MAX];
        if (!getcwd(here, sizeof here)) {
            PosixSetErrno(errno);
            return nullptr;
        }
        program = std::string(here) + "/" + exePath;
    }
    struct rlimit limit;
    int maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                    : 1 << 16;

    // The intermediate reports through one pipe and waits on another for
    // the word to end; both close-on-exec.
    int reportPipe[2], ackPipe[2];
    if (SYS_CALL(Pipe2, pipe2, reportPipe, O_CLOEXEC) != 0) {
        PosixSetErrno(errno);
        return nullptr;
    }
    if (SYS_CALL(Pipe2, pipe2, ackPipe, O_CLOEXEC) != 0) {
        PosixSetErrno(errno);
        close(reportPipe[0]);
        close(reportPipe[1]);
        return nullptr;
    }
    // Signals stay blocked across the clones, so that no handler of the
    // host runs in a child before its dispositions are reset.
    sigset_t all, parentMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &parentMask);
    int middleFd = -1;
    bool handlersCleared = false;
    long middle = CloneQuietly(&middleFd, &handlersCleared, true);
    if (middle == 0) {
        int callerEnds[2] = {reportPipe[0], ackPipe[1]};
        RunIntermediate(reportPipe[1], ackPipe[0], callerEnds, maxFd, directory, program.c_str(), argv.data(),
                        &parentMask, !handlersCleared, (creationFlags & OS_CREATE_NEW_PROCESS_GROUP) != 0);
    }
    int cloneErr = errno;
    pthread_sigmask(SIG_SETMASK, &parentMask, nullptr);
    close(reportPipe[1]);
    close(ackPipe[0]);
    if (middle < 0) {
        close(reportPipe[0]);
        close(ackPipe[1]);
        PosixSetErrno(cloneErr);
        return nullptr;
    }
    LaunchReport report = {0, 0};
    ssize_t n;
    do {
        n = read(reportPipe[0], &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    close(reportPipe[0]);
    if (n != static_cast<ssize_t>(sizeof report)) report = {0, ECHILD};  // the intermediate died
    int pidfd = -1;
    if (report.err == 0) {
        pidfd = SYS_CALL(PidfdOpen, pidfdOpen, report.pid, 0U);
        if (pidfd < 0) {
            // The pid is still the program's (the intermediate has not let
            // it go), so it can be ended safely; no pidfd, no handle.
            report.err = errno;
            kill(report.pid, SIGKILL);
        }
    }
    close(ackPipe[1]);
    ReapBlocking(middleFd);
    close(middleFd);
    if (report.err != 0) {
        PosixSetErrno(report.err);
        return nullptr;
    }
    if (processId) *processId = static_cast<uint32_t>(report.pid);
    // A host that made itself a subreaper gets the program back as its
    // child once the intermediate has ended; then it is ours to reap.
    return NewProcessHandle(pidfd, report.pid, AmSubreaper());
}

uint32_t OsWaitForProcessReady(OsHandle process, const char *readyEventName, uint32_t timeoutMs)
{
    PosixReapOrphans();
    PosixObject *object = ProcessOf(process);
    if (!object) return OS_WAIT_FAILED;
    // Nothing signals the creation of an event in another process, so this
    // polls; a short interval keeps a proxy's start quick.
    const int sliceMs = 10;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (readyEventName && PosixNamedEventExists(readyEventName)) return OS_WAIT_OBJECT_0;
        int waitMs = sliceMs;
        if (timeoutMs != OS_INFINITE) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return OS_WAIT_TIMEOUT;
            waitMs = static_cast<int>(std::min<int64_t>(left.count(), sliceMs));
        }
        struct pollfd p = {object->fd, POLLIN, 0};
        int rc = poll(&p, 1, waitMs);
        if (rc > 0) {
            PosixOnProcessEnded(object);
            return OS_WAIT_OBJECT_0;
        }
        if (rc < 0 && errno != EINTR) {
            PosixSetErrno(errno);
            return OS_WAIT_FAILED;
        }
    }
}

OsHandle OsOpenProcess(uint32_t processId)
{
    PosixReapOrphans();
    if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = PidfdOpen(static_cast<pid_t>(processId));
    if (fd < 0) {
        PosixSetErrno(errno);
        return nullptr;
    }
    return NewProcessHandle(fd, static_cast<pid_t>(processId), false);
}

bool OsTerminateProcess(OsHandle process)
{
    PosixReapOrphans();
    PosixObject *object = ProcessOf(process);
    if (!object) return false;
    if (PidfdSendSignal(object->fd, SIGKILL) != 0) {
        PosixSetErrno(errno);
        return false;
    }
    return true;
}

uint32_t OsGetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t OsGetProcessId(OsHandle process)
{
    PosixObject *object = ProcessOf(process);
    return object ? static_cast<uint32_t>(object->pid) : 0;
}

bool OsEnumProcesses(OsProcessVisitor visit, void *context)
{
    PosixReapOrphans();
    if (!visit) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    DIR *proc = opendir("/proc");
    if (!proc) {
        PosixSetErrno(errno);
        return false;
    }
    std::string name;
    while (struct dirent *entry = readdir(proc)) {
        char *end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (*end != '\0' || pid == 0 || pid > UINT32_MAX) continue;  // not a process
        if (!ProcessExeName(entry->d_name, &name)) continue;         // ended meanwhile
        if (!visit(static_cast<uint32_t>(pid), name.c_str(), context)) break;
    }
    closedir(proc);
    return true;
}

bool OsProcessListName(const char *exePath, char *out, size_t outSize)
{
    if (!exePath || exePath[0] == '\0' || !out || outSize == 0) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    // Resolved from the current directory, as OsCreateProcess takes a
    // relative path; one that does not resolve (the file is gone) is taken
    // as written.
    std::string path = exePath;
    char resolved[PATH_MAX];
    if (realpath(exePath, resolved)) path = resolved;
    const char *name = BaseName(path.c_str());
    size_t length = std::strlen(name);
    if (length == 0) {
        OsSetLastError(OS_ERROR_INVALID_NAME);
        return false;
    }
    if (length >= outSize) {
        OsSetLastError(OS_ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::memcpy(out, name, length + 1);
    return true;
}

bool OsExecutableRuns(const char *exeFileName)
{
    if (!exeFileName || exeFileName[0] == '\0') return false;
    struct Search {
        const char *name;
        uid_t user;
        bool found;
    } search = {exeFileName, geteuid(), false};
    auto visit = [](uint32_t processId, const char *name, void *context) {
        Search *s = static_cast<Search *>(context);
        if (std::strcmp(name, s->name) != 0) return true;
        // Another user's program of the same name is not ours to count.
        struct stat st {};
        std::string dir = "/proc/" + std::to_string(processId);
        s->found = stat(dir.c_str(), &st) == 0 && st.st_uid == s->user;
        return !s->found;
    };
    return OsEnumProcesses(visit, &search) && search.found;
}

bool OsGetExecutablePath(char *out, size_t outSize)
{
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n < 0) {
        PosixSetErrno(errno);
        return false;
    }
    if (!out || static_cast<size_t>(n) >= outSize) {
        OsSetLastError(OS_ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::memcpy(out, buffer, static_cast<size_t>(n));
    out[n] = '\0';
    return true;
}

bool OsSetEnvironment(const char *name, const char *value)
{
    if (!name || name[0] == '\0' || std::strchr(name, '=')) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    // A null value removes the variable, as SetEnvironmentVariable does.
    int rc = value ? setenv(name, value, 1) : unsetenv(name);
    if (rc != 0) {
        PosixSetErrno(errno);
        return false;
    }
    return true;
}

void *OsLoadLibrary(const char *path)
{
    if (!path || path[0] == '\0') {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) PosixSetErrorText(OS_ERROR_GEN_FAILURE, dlerror());
    return library;
}

void *OsGetLibrarySymbol(void *library, const char *name)
{
    if (!library || !name) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    dlerror();
    void *symbol = dlsym(library, name);
    if (!symbol) PosixSetErrorText(OS_ERROR_GEN_FAILURE, dlerror());
    return symbol;
}

void OsFreeLibrary(void *library)
{
    if (library) dlclose(library);
}
