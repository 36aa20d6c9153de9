// The arguments of a running process, POSIX backend: /proc/<pid>/cmdline.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

// Reads the whole cmdline file into one string, then cuts it at its NUL bytes into `args`. The
// list is cleared first, so it is empty after a failure.
bool OsGetProcessArguments(uint32_t processId, std::vector<std::string> *args)
{
    args->clear();
    const std::string path = "/proc/" + std::to_string(processId) + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        OsSetLastError(errno == ENOENT ? OS_ERROR_INVALID_PARAMETER : OS_ERROR_ACCESS_DENIED);
        return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    // Empty for a process that has ended but is not yet reaped.
    if (n < 0 || text.empty()) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        // "ls\0-l\0" gives "ls" and "-l": the last NUL ends an argument and starts no empty one,
        // while two NULs in a row give an empty argument.
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}
