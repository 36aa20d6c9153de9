// The per-user directory that holds named objects: on a memory file system,
// so no lock or signalled state survives a reboot, and closed to everyone
// but the user, since whoever can write there can forge our objects.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/object.h"
#include "platform/posix/syscalls.h"

bool PosixRuntimeDirectory(std::string *out)
{
    std::string dir;
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] != '\0') {
        dir = xdg;
        if (dir.back() != '/') dir += '/';
        dir += "razova";
    } else {
        dir = "/dev/shm/razova-" + std::to_string(geteuid());
    }
    if (SYS_CALL(Mkdir, mkdir, dir.c_str(), 0700) != 0 && errno != EEXIST) {
        PosixSetErrno(errno);
        return false;
    }
    // lstat, not stat: a symbolic link planted in our place is refused too.
    struct stat st;
    if (SYS_CALL(Lstat, lstat, dir.c_str(), &st) != 0) {
        PosixSetErrno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return false;
    }
    *out = dir;
    return true;
}

bool PosixObjectPath(const char *name, const char *suffix, std::string *out)
{
    // The name is the file name unchanged, so it must be one: no separator,
    // nothing that names a directory, nothing the file system would refuse.
    if (!name || name[0] == '\0' || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        OsSetLastError(OS_ERROR_INVALID_NAME);
        return false;
    }
    if (!suffix) suffix = "";
    if (std::strlen(name) + std::strlen(suffix) > NAME_MAX) {
        OsSetLastError(OS_ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::string dir;
    if (!PosixRuntimeDirectory(&dir)) return false;
    *out = dir + '/' + name + suffix;
    return true;
}
