// Time, sleeping, memory for hosts, atomic handle exchange and the
// code-pointer test of the POSIX backend.
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/object.h"
#include "platform/posix/syscalls.h"

// Gives callers small, independent services on top of libc and the kernel: two clocks in 100-ns
// units, sleeping, heap memory, an atomic handle swap, a code-pointer test and log opening. The
// functions share no state and can be called in any order. Memory from the allocator here must go
// back through its matching free function, since both wrap malloc and free.
uint64_t OsGetSystemTimeAsFileTime()
{
    // FILETIME counts 100-ns units from 1601-01-01, 11644473600 s before 1970.
    const uint64_t kEpochDifferenceSeconds = 11644473600ull;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<uint64_t>(now.tv_sec) + kEpochDifferenceSeconds) * 10000000ull +
           static_cast<uint64_t>(now.tv_nsec) / 100;
}

// Counts from an unspecified start, so only differences between two results mean anything; setting
// the wall clock does not move it.
uint64_t OsGetMonotonicTime()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100;
}

void OsSleep(uint32_t ms)
{
    if (ms == 0) {
        sched_yield();  // Sleep(0): give up the rest of the time slice
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal leaves the unslept time in left, so the retry sleeps only the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

void *OsAllocateHostMemory(size_t size) { return std::malloc(size); }

void OsFreeHostMemory(void *memory) { std::free(memory); }

OsHandle OsExchangeHandle(OsHandle volatile *target, OsHandle value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

bool OsIsExecutableCode(const void *address)
{
    if (!address) return false;
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps) {
        PosixSetErrno(errno);
        return false;
    }
    // Lines read "start-end perms offset dev inode path"; a mapping is code
    // when its permissions hold 'x'.
    uintptr_t target = reinterpret_cast<uintptr_t>(address);
    bool executable = false;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, maps) > 0) {
        unsigned long start = 0, end = 0;
        char perms[5] = "";
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (target < start || target >= end) continue;
        // In "r-xp" the execute flag is at index 2.
        executable = perms[2] == 'x';
        break;
    }
    std::free(line);
    std::fclose(maps);
    return executable;
}

void OsDebugOutput(const char *) {}

std::FILE *OsOpenLogFile(const char *path, uint32_t flags)
{
    if (!path) return nullptr;
    const int noLink = flags & OS_FILE_FLAG_NO_LINK ? O_NOFOLLOW : 0;
    int fd;
    do {
        fd = SYS_CALL(Open, open, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | noLink, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        PosixSetErrno(errno);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "ab");
    // fdopen takes over the descriptor only on success.
    if (!file) close(fd);
    return file;
}
