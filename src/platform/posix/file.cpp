// Files, paths and free space of the POSIX backend.
//
// Windows share modes are imitated with flock: share mode 0 takes an
// exclusive lock, any other a shared one, both without waiting. flock is
// advisory and belongs to the open file description, which is enough since
// every side that must respect it opens through this layer; it also makes
// two opens within one process exclude each other, as on Windows.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

extern const char OS_PATH_SEPARATOR = '/';

namespace {

PosixObject *FileOf(OsHandle handle) { return PosixObjectOfKind(handle, PosixKind::File); }

std::string ParentOf(const std::string &path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    size_t keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

// Windows tells a missing file from a missing directory on its way.
void SetMissingError(const char *path, int err)
{
    struct stat st;
    if (err == ENOENT && SYS_CALL(Stat, stat, ParentOf(path).c_str(), &st) != 0) {
        OsSetLastError(OS_ERROR_PATH_NOT_FOUND);
        return;
    }
    PosixSetErrno(err);
}

int OpenRetrying(const char *path, int flags)
{
    int fd;
    do {
        fd = SYS_CALL(Open, open, path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

OsHandle OsCreateFile(const char *path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags)
{
    if (PosixFaultInjected(OS_FAULT_CREATE_FILE)) return nullptr;
    if (!path || path[0] == '\0') {
        OsSetLastError(OS_ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    if (disposition != OS_CREATE_ALWAYS && disposition != OS_OPEN_EXISTING && disposition != OS_OPEN_ALWAYS) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool read = (access & OS_GENERIC_READ) != 0, write = (access & OS_GENERIC_WRITE) != 0;
    int mode = flags & OS_FILE_FLAG_WRITE_THROUGH ? O_DSYNC : 0;
    if (flags & OS_FILE_FLAG_NO_LINK) mode |= O_NOFOLLOW;
    mode |= O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);

    // Never O_TRUNC: the file may be locked by another open, and the lock is
    // only known once this open holds its own.
    bool existed = true;
    int fd = OpenRetrying(path, mode);
    while (fd < 0 && errno == ENOENT && disposition != OS_OPEN_EXISTING) {
        existed = false;
        fd = OpenRetrying(path, mode | O_CREAT | O_EXCL);
        if (fd >= 0 || errno != EEXIST) break;
        // O_EXCL refuses any link, so a dangling one would have us go round
        // for ever: it is followed to make its target, as CreateFile does.
        struct stat link;
        if (SYS_CALL(Lstat, lstat, path, &link) == 0 && S_ISLNK(link.st_mode)) {
            fd = OpenRetrying(path, mode | O_CREAT);
            break;
        }
        existed = true;  // created by someone else in between
        fd = OpenRetrying(path, mode);
    }
    if (fd < 0) {
        SetMissingError(path, errno);
        return nullptr;
    }
    struct stat st;
    if (SYS_CALL(Fstat, fstat, fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        OsSetLastError(OS_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int lock = shareMode == 0 ? LOCK_EX : LOCK_SH;
    int rc;
    do {
        rc = SYS_CALL(Flock, flock, fd, lock | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) OsSetLastError(OS_ERROR_SHARING_VIOLATION);
        else PosixSetErrno(err);
        return nullptr;
    }
    if (disposition == OS_CREATE_ALWAYS && existed && SYS_CALL(Ftruncate, ftruncate, fd, 0) != 0) {
        int err = errno;
        close(fd);
        PosixSetErrno(err);
        return nullptr;
    }

    // As CreateFile reports it: opening an existing file with a disposition
    // that could have created one says so.
    OsSetLastError(existed && disposition != OS_OPEN_EXISTING ? OS_ERROR_ALREADY_EXISTS : OS_ERROR_SUCCESS);
    return PosixNewHandle(PosixKind::File, fd);
}

void PosixCloseFile(PosixObject *object)
{
    close(object->fd);  // releases the lock with it
    delete object;
}

namespace {

// Moves size bytes in as many calls as it takes, each retried on EINTR; a
// read stops short at the end of the file. call(fd, done) moves what is
// left from done on.
template <class Call>
bool Transfer(OsHandle file, OsFaultPoint fault, uint32_t size, uint32_t *moved, Call call)
{
    if (moved) *moved = 0;
    if (PosixFaultInjected(fault)) return false;
    PosixObject *object = FileOf(file);
    if (!object) return false;
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = call(object->fd, done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            PosixSetErrno(errno);
            if (moved) *moved = done;
            return false;
        }
        if (n == 0) break;  // end of file: a short read, not a failure
        done += static_cast<uint32_t>(n);
    }
    if (moved) *moved = done;
    return true;
}

bool OffsetFits(uint64_t offset, uint32_t size)
{
    if (offset <= static_cast<uint64_t>(INT64_MAX) - size) return true;
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
}

}  // namespace

bool OsReadFile(OsHandle file, void *buffer, uint32_t size, uint32_t *bytesRead)
{
    char *to = static_cast<char *>(buffer);
    return Transfer(file, OS_FAULT_READ_FILE, size, bytesRead,
                    [&](int fd, uint32_t done) { return SYS_CALL(Read, read, fd, to + done, size - done); });
}

bool OsWriteFile(OsHandle file, const void *data, uint32_t size, uint32_t *bytesWritten)
{
    const char *from = static_cast<const char *>(data);
    return Transfer(file, OS_FAULT_WRITE_FILE, size, bytesWritten,
                    [&](int fd, uint32_t done) { return SYS_CALL(Write, write, fd, from + done, size - done); });
}

bool OsReadFileAt(OsHandle file, uint64_t offset, void *buffer, uint32_t size, uint32_t *bytesRead)
{
    if (bytesRead) *bytesRead = 0;
    if (!OffsetFits(offset, size)) return false;
    char *to = static_cast<char *>(buffer);
    return Transfer(file, OS_FAULT_READ_FILE, size, bytesRead, [&](int fd, uint32_t done) {
        return SYS_CALL(Pread, pread, fd, to + done, size - done, static_cast<off_t>(offset + done));
    });
}

bool OsWriteFileAt(OsHandle file, uint64_t offset, const void *data, uint32_t size, uint32_t *bytesWritten)
{
    if (bytesWritten) *bytesWritten = 0;
    if (!OffsetFits(offset, size)) return false;
    const char *from = static_cast<const char *>(data);
    return Transfer(file, OS_FAULT_WRITE_FILE, size, bytesWritten, [&](int fd, uint32_t done) {
        return SYS_CALL(Pwrite, pwrite, fd, from + done, size - done, static_cast<off_t>(offset + done));
    });
}

bool OsSetFilePointer(OsHandle file, uint64_t offsetFromStart)
{
    PosixObject *object = FileOf(file);
    if (!object) return false;
    if (offsetFromStart > static_cast<uint64_t>(INT64_MAX)) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (SYS_CALL(Lseek, lseek, object->fd, static_cast<off_t>(offsetFromStart), SEEK_SET) < 0) {
        PosixSetErrno(errno);
        return false;
    }
    return true;
}

bool OsGetFileSize(OsHandle file, uint64_t *size)
{
    PosixObject *object = FileOf(file);
    if (!object) return false;
    struct stat st;
    if (SYS_CALL(Fstat, fstat, object->fd, &st) != 0) {
        PosixSetErrno(errno);
        return false;
    }
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool OsFlushFileBuffers(OsHandle file)
{
    if (PosixFaultInjected(OS_FAULT_FLUSH_FILE)) return false;
    PosixObject *object = FileOf(file);
    if (!object) return false;
    if (SYS_CALL(Fsync, fsync, object->fd) != 0) {
        PosixSetErrno(errno);
        return false;
    }
    return true;
}

bool OsFindFile(const char *path, uint64_t *size)
{
    if (!path || path[0] == '\0') {
        OsSetLastError(OS_ERROR_PATH_NOT_FOUND);
        return false;
    }
    struct stat st;
    if (SYS_CALL(Stat, stat, path, &st) != 0) {
        SetMissingError(path, errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool OsDirectoryExists(const char *path)
{
    struct stat st;
    return path && path[0] != '\0' && SYS_CALL(Stat, stat, path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool OsJoinPath(const char *directory, const char *fileName, char *out, size_t outSize)
{
    if (out && outSize > 0) out[0] = '\0';
    if (!directory || directory[0] == '\0' || !fileName || !out) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t dirLength = std::strlen(directory), nameLength = std::strlen(fileName);
    size_t separator = directory[dirLength - 1] == OS_PATH_SEPARATOR ? 0 : 1;
    if (dirLength + separator + nameLength >= outSize) {
        OsSetLastError(OS_ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::memcpy(out, directory, dirLength);
    if (separator) out[dirLength] = OS_PATH_SEPARATOR;
    std::memcpy(out + dirLength + separator, fileName, nameLength + 1);
    return true;
}

bool OsDriveRootOf(const char *directory, char *out, size_t outSize)
{
    if (out && outSize > 0) out[0] = '\0';
    if (!directory || directory[0] == '\0' || !out) {
        OsSetLastError(OS_ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t length = std::strlen(directory);
    if (length >= outSize) {
        OsSetLastError(OS_ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::memcpy(out, directory, length + 1);
    return true;
}

bool OsGetDiskFreeSpace(const char *root, uint64_t *freeBytesAvailable)
{
    if (!root || root[0] == '\0') {
        OsSetLastError(OS_ERROR_PATH_NOT_FOUND);
        return false;
    }
    // A cache directory that does not exist yet will live on the file system
    // of its nearest existing ancestor.
    std::string path = root;
    struct statvfs fs;
    while (SYS_CALL(Statvfs, statvfs, path.c_str(), &fs) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || path == "/" || path == ".") {
            PosixSetErrno(errno);
            return false;
        }
        path = ParentOf(path);
    }
    // f_bavail, not f_bfree: blocks reserved for root are not the caller's.
    if (freeBytesAvailable) *freeBytesAvailable = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return true;
}
