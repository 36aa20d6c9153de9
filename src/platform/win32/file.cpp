// Files, drive roots and free space.
#include "platform/win32/win32.h"

#include <cstring>
#include <string>

const char OS_PATH_SEPARATOR = '\\';

static_assert(OS_FILE_FLAG_NO_LINK == FILE_FLAG_OPEN_REPARSE_POINT, "the flag is passed on as it is");

OsHandle OsCreateFile(const char *path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags)
{
    if (Win32FaultHit(OS_FAULT_CREATE_FILE)) return nullptr;
    if (!(flags & OS_FILE_FLAG_NO_LINK)) {
        HANDLE file =
            CreateFileA(path, access, shareMode, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        return file == INVALID_HANDLE_VALUE ? nullptr : file;
    }
    // Open the reparse point itself, if it is one, and refuse it. Truncating
    // waits until the file is known to be no reparse point.
    DWORD open = disposition == CREATE_ALWAYS ? OPEN_ALWAYS : disposition;
    HANDLE file = CreateFileA(path, access, shareMode, nullptr, open, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    DWORD opened = GetLastError();  // ERROR_ALREADY_EXISTS or not, as CreateFileA reports it
    BY_HANDLE_FILE_INFORMATION info;
    bool refused = !GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (refused || (disposition == CREATE_ALWAYS && !SetEndOfFile(file))) {
        DWORD error = refused ? ERROR_ACCESS_DENIED : GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return nullptr;
    }
    SetLastError(opened);
    return file;
}

bool OsReadFile(OsHandle file, void *buffer, uint32_t size, uint32_t *bytesRead)
{
    if (bytesRead) *bytesRead = 0;
    if (Win32FaultHit(OS_FAULT_READ_FILE)) return false;
    DWORD n = 0;
    bool ok = ReadFile(file, buffer, size, &n, nullptr) != FALSE;
    if (bytesRead) *bytesRead = n;
    return ok;
}

bool OsWriteFile(OsHandle file, const void *data, uint32_t size, uint32_t *bytesWritten)
{
    if (bytesWritten) *bytesWritten = 0;
    if (Win32FaultHit(OS_FAULT_WRITE_FILE)) return false;
    DWORD n = 0;
    bool ok = WriteFile(file, data, size, &n, nullptr) != FALSE;
    if (bytesWritten) *bytesWritten = n;
    return ok;
}

namespace {

// ReadFile and WriteFile at an offset: an OVERLAPPED on a handle opened
// without FILE_FLAG_OVERLAPPED names where the call starts and the call
// still completes before it returns. A read at or past the end reports
// ERROR_HANDLE_EOF, which is a short read here as on POSIX.
template <class Call>
bool TransferAt(OsHandle file, OsFaultPoint fault, uint64_t offset, uint32_t size, uint32_t *moved, Call call)
{
    if (moved) *moved = 0;
    if (Win32FaultHit(fault)) return false;
    uint32_t done = 0;
    while (done < size) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD n = 0;
        if (!call(file, done, &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            if (moved) *moved = done;
            return false;
        }
        if (n == 0) break;
        done += n;
    }
    if (moved) *moved = done;
    return true;
}

}  // namespace

bool OsReadFileAt(OsHandle file, uint64_t offset, void *buffer, uint32_t size, uint32_t *bytesRead)
{
    char *to = static_cast<char *>(buffer);
    return TransferAt(file, OS_FAULT_READ_FILE, offset, size, bytesRead,
                      [&](HANDLE h, uint32_t done, DWORD *n, OVERLAPPED *at) {
                          return ReadFile(h, to + done, size - done, n, at) != FALSE;
                      });
}

bool OsWriteFileAt(OsHandle file, uint64_t offset, const void *data, uint32_t size, uint32_t *bytesWritten)
{
    const char *from = static_cast<const char *>(data);
    return TransferAt(file, OS_FAULT_WRITE_FILE, offset, size, bytesWritten,
                      [&](HANDLE h, uint32_t done, DWORD *n, OVERLAPPED *at) {
                          return WriteFile(h, from + done, size - done, n, at) != FALSE;
                      });
}

bool OsSetFilePointer(OsHandle file, uint64_t offsetFromStart)
{
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(offsetFromStart);
    return SetFilePointerEx(file, offset, nullptr, FILE_BEGIN) != FALSE;
}

bool OsGetFileSize(OsHandle file, uint64_t *size)
{
    LARGE_INTEGER value;
    if (!GetFileSizeEx(file, &value)) return false;
    if (size) *size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool OsFlushFileBuffers(OsHandle file)
{
    if (Win32FaultHit(OS_FAULT_FLUSH_FILE)) return false;
    return FlushFileBuffers(file) != FALSE;
}

bool OsFindFile(const char *path, uint64_t *size)
{
    if (!path) return false;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(path, &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (size) *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool OsDirectoryExists(const char *path)
{
    if (!path) return false;
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool OsJoinPath(const char *directory, const char *fileName, char *out, size_t outSize)
{
    if (out && outSize > 0) out[0] = '\0';
    if (!directory || !*directory || !fileName || !out || outSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t dirLength = std::strlen(directory);
    const char *separator = directory[dirLength - 1] == OS_PATH_SEPARATOR ? "" : "\\";
    // Refused rather than cut: a shortened path would name another file.
    if (!Win32Format(out, outSize, "%s%s%s", directory, separator, fileName)) {
        out[0] = '\0';
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    return true;
}

bool OsDriveRootOf(const char *directory, char *out, size_t outSize)
{
    // Up to the first colon and the one character after it: "C:\" for
    // "C:\dir", "C:" for "C:". A path without a drive letter has no root.
    if (out && outSize > 0) out[0] = '\0';
    const char *colon = directory && out ? std::strchr(directory, ':') : nullptr;
    if (!colon) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t length = static_cast<size_t>(colon - directory) + 1;
    if (colon[1] != '\0') ++length;
    if (length >= outSize || length >= OS_PATH_BUFFER) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::memcpy(out, directory, length);
    out[length] = '\0';
    return true;
}

bool OsGetDiskFreeSpace(const char *root, uint64_t *freeBytesAvailable)
{
    if (!root || !*root) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // A directory not made yet will live where its nearest existing ancestor
    // lives, as on POSIX; a drive root always exists.
    std::string path = root;
    ULARGE_INTEGER available;
    while (!GetDiskFreeSpaceExA(path.c_str(), &available, nullptr, nullptr)) {
        DWORD error = GetLastError();
        size_t cut = path.find_last_of("\\/", path.size() > 1 ? path.size() - 2 : 0);
        if ((error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND && error != ERROR_DIRECTORY) ||
            cut == std::string::npos || cut + 1 >= path.size()) {
            SetLastError(error);
            return false;
        }
        path.resize(cut + 1);
    }
    if (freeBytesAvailable) *freeBytesAvailable = available.QuadPart;
    return true;
}
