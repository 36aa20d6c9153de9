// Last-error bookkeeping of the POSIX backend. Codes are kept in the Windows
// and Winsock numbering the library tests against; the errno behind the last
// failure is kept too, so the message text is the system's own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/posix/object.h"

namespace {

// One slot, as on Windows, where WSAGetLastError is GetLastError.
thread_local uint32_t t_lastError = OS_ERROR_SUCCESS;
thread_local int t_lastErrno = 0;        // errno behind t_lastError; 0 when none
thread_local char t_lastText[256] = "";  // a library's own text (dlerror)

struct ErrnoCode {
    int err;
    uint32_t code;
};

// The first entry of a code also gives that code's text (see CodeText).
const ErrnoCode kFileErrors[] = {
    {ENOENT, OS_ERROR_FILE_NOT_FOUND},
    {ENOTDIR, OS_ERROR_PATH_NOT_FOUND},
    {EACCES, OS_ERROR_ACCESS_DENIED},
    {EPERM, OS_ERROR_ACCESS_DENIED},
    {EROFS, OS_ERROR_ACCESS_DENIED},
    {EISDIR, OS_ERROR_ACCESS_DENIED},
    {ELOOP, OS_ERROR_ACCESS_DENIED},            // a link refused by O_NOFOLLOW
    {EWOULDBLOCK, OS_ERROR_SHARING_VIOLATION},  // a refused flock
    {ETXTBSY, OS_ERROR_SHARING_VIOLATION},
    {ENOMEM, OS_ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, OS_ERROR_INVALID_PARAMETER},
    {ESRCH, OS_ERROR_INVALID_PARAMETER},  // OpenProcess of a pid that is gone
    {EBADF, OS_ERROR_INVALID_HANDLE},
    {ENAMETOOLONG, OS_ERROR_BUFFER_OVERFLOW},  // Windows: "The file name is too long."
    {EEXIST, OS_ERROR_ALREADY_EXISTS},
    {EOPNOTSUPP, OS_ERROR_NOT_SUPPORTED},
    {ENOSYS, OS_ERROR_NOT_SUPPORTED},
};

// Winsock codes that the header does not name but that callers may log.
enum : int {
    WSAEMFILE = 10024,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTONOSUPPORT = 10043,
    WSAEOPNOTSUPP = 10045,
    WSAEAFNOSUPPORT = 10047,
    WSAENETRESET = 10052,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAESHUTDOWN = 10058,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
};

const ErrnoCode kSocketErrors[] = {
    {EINTR, OS_WSAEINTR},
    {EACCES, OS_WSAEACCES},
    {EPERM, OS_WSAEACCES},
    {EFAULT, OS_WSAEFAULT},
    {EINVAL, OS_WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, OS_WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, OS_WSAENOTSOCK},
    {EBADF, OS_WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, OS_WSAEADDRINUSE},
    {EADDRNOTAVAIL, OS_WSAEADDRNOTAVAIL},
    {ENETDOWN, OS_WSAENETDOWN},
    {ENETUNREACH, OS_WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, OS_WSAECONNABORTED},
    {ECONNRESET, OS_WSAECONNRESET},
    {EPIPE, OS_WSAECONNRESET},  // MSG_NOSIGNAL turns a dead peer into EPIPE
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, OS_WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, OS_WSAETIMEDOUT},
    {ECONNREFUSED, OS_WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Codes with no errno of the same meaning.
struct CodeText {
    uint32_t code;
    const char *text;
};
const CodeText kOwnTexts[] = {
    {OS_ERROR_SUCCESS, "Success"},
    {OS_ERROR_SHARING_VIOLATION, "The file is open elsewhere without sharing"},
    {OS_ERROR_INVALID_NAME, "Invalid object name"},
    {OS_ERROR_TOO_MANY_POSTS, "The semaphore would pass its maximum count"},
    {OS_ERROR_NOT_OWNER, "The mutex is not owned by the caller"},
    {OS_ERROR_GEN_FAILURE, "General failure"},
    {static_cast<uint32_t>(OS_WSANOTINITIALISED), "The socket layer was not started"},
    {11001, "Host not found"},  // WSAHOST_NOT_FOUND
    {11002, "Temporary failure in name resolution"},
    {11003, "Non-recoverable failure in name resolution"},
    {11004, "The name has no address of the requested type"},
};

uint32_t Lookup(const ErrnoCode *table, size_t n, int err, uint32_t fallback)
{
    for (size_t i = 0; i < n; ++i)
        if (table[i].err == err) return table[i].code;
    return fallback;
}

int ErrnoOfCode(const ErrnoCode *table, size_t n, uint32_t code)
{
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code) return table[i].err;
    return 0;
}

// strerror_r comes in two shapes; take whichever this C library has.
[[maybe_unused]] const char *StrerrorResult(int rc, const char *buffer) { return rc == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char *StrerrorResult(const char *text, const char *) { return text; }

const char *ErrnoText(int err, char *buffer, size_t size)
{
    return StrerrorResult(strerror_r(err, buffer, size), buffer);
}

const char *TextOfCode(uint32_t code, char *buffer, size_t size)
{
    for (const CodeText &t : kOwnTexts)
        if (t.code == code) return t.text;
    int err = code >= 10000 ? ErrnoOfCode(kSocketErrors, std::size(kSocketErrors), code)
                            : ErrnoOfCode(kFileErrors, std::size(kFileErrors), code);
    if (err != 0) return ErrnoText(err, buffer, size);
    snprintf(buffer, size, "Unknown error %u", code);
    return buffer;
}

}  // namespace

uint32_t OsGetLastError() { return t_lastError; }

void OsSetLastError(uint32_t code)
{
    t_lastError = code;
    t_lastErrno = 0;
    t_lastText[0] = '\0';
}

int OsSocketError() { return static_cast<int>(t_lastError); }

uint32_t PosixErrorFromErrno(int err) { return Lookup(kFileErrors, std::size(kFileErrors), err, OS_ERROR_GEN_FAILURE); }

int PosixSocketErrorFromErrno(int err)
{
    // Winsock has no catch-all code; an unknown cause is reported as invalid.
    return static_cast<int>(Lookup(kSocketErrors, std::size(kSocketErrors), err, OS_WSAEINVAL));
}

void PosixSetErrno(int err)
{
    OsSetLastError(PosixErrorFromErrno(err));
    t_lastErrno = err;
}

void PosixSetSocketError(int code) { OsSetLastError(static_cast<uint32_t>(code)); }

void PosixSetSocketErrno(int err)
{
    OsSetLastError(static_cast<uint32_t>(PosixSocketErrorFromErrno(err)));
    t_lastErrno = err;
}

void PosixSetErrorText(uint32_t code, const char *text)
{
    OsSetLastError(code);
    snprintf(t_lastText, sizeof t_lastText, "%s", text ? text : "");
}

void OsFormatErrorMessage(uint32_t code, char *buffer, size_t size)
{
    if (!buffer || size == 0) return;
    char scratch[256];
    const char *text;
    if (code == t_lastError && t_lastText[0] != '\0') text = t_lastText;
    else if (code == t_lastError && t_lastErrno != 0) text = ErrnoText(t_lastErrno, scratch, sizeof scratch);
    else text = TextOfCode(code, scratch, sizeof scratch);
    snprintf(buffer, size, "%s", text);
}
