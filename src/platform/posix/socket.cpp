// IPv4 TCP sockets of the POSIX backend. A socket is its descriptor; errors
// are reported in the Winsock numbering through OsSocketError.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/posix/sync.h"
#include "platform/posix/syscalls.h"

namespace {

// The gethostbyname codes (WSAHOST_NOT_FOUND and on).
enum : int {
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

// The descriptor of a socket, or -1 (with WSAENOTSOCK) for one that cannot be.
int FdOf(OsSocket s)
{
    // Checked before the cast: a larger value would be narrowed to an int that could name some
    // other descriptor.
    if (s > static_cast<OsSocket>(INT_MAX)) {
        PosixSetSocketError(OS_WSAENOTSOCK);
        return -1;
    }
    return static_cast<int>(s);
}

// Returns false so that callers can write `call == 0 || Failed()`. It reads errno, so it must run
// right after the failing call, before anything else can change it.
bool Failed()
{
    PosixSetSocketErrno(errno);
    return false;
}

// The address is stored as given and so must already be in network byte order, while the port
// comes in host order and is swapped here. Port 8080 (0x1F90) ends up as the bytes 1F 90.
sockaddr_in MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

// Waits up to timeoutMs (OS_INFINITE: without limit) for events on fd;
// poll's result, restarted across signals with the time that is left.
int PollFor(int fd, short events, uint32_t timeoutMs, short *revents)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, before the loop, so that a stream of signals cannot stretch the wait.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != OS_INFINITE) {
            int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // poll takes an int, so a long wait is cut into slices. For 3000000000 ms the first
            // poll waits 2147483647 ms and times out, and the loop comes round for the remaining
            // 852516353. Once the deadline has passed the wait is 0, which still looks at the
            // descriptor once.
            waitMs = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, waitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 && waitMs == INT_MAX) continue;  // a slice of a longer wait
        *revents = p.revents;
        return rc;
    }
}

}  // namespace

// There is nothing to set up, so the requested version is granted as it is. The result is 0 or the
// error code itself, not -1.
int OsSocketStartup(uint16_t requestedVersion, uint16_t *grantedVersion)
{
    if (PosixFaultInjected(OS_FAULT_SOCKET_STARTUP)) return OsSocketError();  // WSAStartup answers its error
    if (grantedVersion) *grantedVersion = requestedVersion;
    return 0;
}

void OsSocketCleanup() {}

OsSocket OsTcpSocket()
{
    if (PosixFaultInjected(OS_FAULT_TCP_SOCKET)) return OS_INVALID_SOCKET;
    int fd = SYS_CALL(Socket, socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Failed();
        return OS_INVALID_SOCKET;
    }
    return static_cast<OsSocket>(fd);
}

// Turned on with 0 seconds, close drops unsent data and resets the connection instead of ending it
// in the normal way.
bool OsSetLinger(OsSocket s, bool on, uint16_t seconds)
{
    int fd = FdOf(s);
    if (fd < 0) return false;
    struct linger value = {on ? 1 : 0, seconds};
    return SYS_CALL(Setsockopt, setsockopt, fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 || Failed();
}

// Has to be called before OsBind, since bind is where the kernel looks at the option.
bool OsSetReuseAddress(OsSocket s)
{
    int fd = FdOf(s);
    if (fd < 0) return false;
    int one = 1;
    return SYS_CALL(Setsockopt, setsockopt, fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 || Failed();
}

// With port 0 the kernel picks a free port, which OsSocketPort can then report.
bool OsBind(OsSocket s, uint32_t address, uint16_t port)
{
    if (PosixFaultInjected(OS_FAULT_BIND)) return false;
    int fd = FdOf(s);
    if (fd < 0) return false;
    sockaddr_in sa = MakeAddress(address, port);
    return SYS_CALL(Bind, bind, fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 || Failed();
}

bool OsListen(OsSocket s, int backlog)
{
    int fd = FdOf(s);
    if (fd < 0) return false;
    return SYS_CALL(Listen, listen, fd, backlog) == 0 || Failed();
}

// The peer's address is not asked for here; OsPeerAddress gets it from the accepted socket.
// Close-on-exec has to be requested again, as the new descriptor does not inherit it from the
// listener.
OsSocket OsAccept(OsSocket s)
{
    int fd = FdOf(s);
    if (fd < 0) return OS_INVALID_SOCKET;
    int client;
    do {
        client = SYS_CALL(Accept4, accept4, fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) {
        Failed();
        return OS_INVALID_SOCKET;
    }
    return static_cast<OsSocket>(client);
}

bool OsConnect(OsSocket s, uint32_t address, uint16_t port)
{
    if (PosixFaultInjected(OS_FAULT_CONNECT)) return false;
    int fd = FdOf(s);
    if (fd < 0) return false;
    sockaddr_in sa = MakeAddress(address, port);
    if (SYS_CALL(Connect, connect, fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return true;
    // Calling connect again, as the other calls do after a signal, would fail with EALREADY while
    // the first attempt is still under way.
    if (errno != EINTR) return Failed();
    // Interrupted, the connection goes on by itself: wait for its outcome.
    short revents = 0;
    if (PollFor(fd, POLLOUT, OS_INFINITE, &revents) < 0) return Failed();
    // Being writable only says that the attempt is over. SO_ERROR says how: 0 for connected,
    // otherwise an errno value such as ECONNREFUSED, which arrives in `err` and not in errno.
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return Failed();
    if (err == 0) return true;
    PosixSetSocketErrno(err);
    return false;
}

// Returns the number of bytes the kernel accepted, which can be less than `length`; sending the
// rest is up to the caller. A null `data` is accepted only with length 0.
int OsSend(OsSocket s, const char *data, int length)
{
    if (PosixFaultInjected(OS_FAULT_SEND)) return -1;
    int fd = FdOf(s);
    if (fd < 0) return -1;
    if (length < 0 || (length > 0 && !data)) {
        PosixSetSocketError(length < 0 ? OS_WSAEINVAL : OS_WSAEFAULT);
        return -1;
    }
    ssize_t n;
    do {
        n = SYS_CALL(Send, send, fd, data, static_cast<size_t>(length),
                     MSG_NOSIGNAL);  // a dead peer is an error, not a signal
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Failed();
        return -1;
    }
    return static_cast<int>(n);
}

// A result of 0 for a nonzero capacity means that the peer has finished sending; errors give -1.
// One call may return only part of what the peer sent, because TCP keeps no message boundaries.
int OsRecv(OsSocket s, char *buffer, int capacity)
{
    if (PosixFaultInjected(OS_FAULT_RECV)) return -1;
    int fd = FdOf(s);
    if (fd < 0) return -1;
    if (capacity < 0 || (capacity > 0 && !buffer)) {
        PosixSetSocketError(capacity < 0 ? OS_WSAEINVAL : OS_WSAEFAULT);
        return -1;
    }
    ssize_t n;
    do {
        n = SYS_CALL(Recv, recv, fd, buffer, static_cast<size_t>(capacity), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        Failed();
        return -1;
    }
    return static_cast<int>(n);
}

// Returns 1 when a recv would not block, 0 on timeout and -1 on error.
int OsWaitReadable(OsSocket s, uint32_t timeoutMs)
{
    int fd = FdOf(s);
    if (fd < 0) return -1;
    short revents = 0;
    int rc = PollFor(fd, POLLIN, timeoutMs, &revents);
    if (rc < 0) {
        Failed();
        return -1;
    }
    // poll does not fail for a descriptor that is not open: it counts it as ready and sets
    // POLLNVAL. Without this test the caller would be told that the socket is readable.
    if (revents & POLLNVAL) {
        PosixSetSocketError(OS_WSAENOTSOCK);
        return -1;
    }
    // select marks a socket readable on hang-up and error too: the next recv
    // reports them.
    return rc > 0 ? 1 : 0;
}

// The descriptor number is free for reuse as soon as close returns, so a second close could hit a
// file that another thread has just opened.
bool OsCloseSocket(OsSocket s)
{
    int fd = FdOf(s);
    if (fd < 0) return false;
    // Linux closes the descriptor even when close reports EINTR: no retry.
    if (close(fd) != 0 && errno != EINTR) return Failed();
    return true;
}

// Gives the local port in host order, undoing the swap in MakeAddress. 0 stands for failure, but
// is also the answer for a socket that is not bound yet.
uint16_t OsSocketPort(OsSocket s)
{
    int fd = FdOf(s);
    if (fd < 0) return 0;
    sockaddr_in sa;
    socklen_t length = sizeof sa;
    if (SYS_CALL(Getsockname, getsockname, fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0) {
        Failed();
        return 0;
    }
    return ntohs(sa.sin_port);
}

// Fails when the socket is not connected. The address is handed out in network order, the form
// OsConnect and OsFormatIPv4 take; `address` may be null when only the check matters.
bool OsPeerAddress(OsSocket s, uint32_t *address)
{
    int fd = FdOf(s);
    if (fd < 0) return false;
    sockaddr_in sa;
    socklen_t length = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0) return Failed();
    if (sa.sin_family != AF_INET) {
        PosixSetSocketError(OS_WSAEINVAL);
        return false;
    }
    if (address) *address = sa.sin_addr.s_addr;
    return true;
}

bool OsSetNonBlocking(OsSocket s, bool on)
{
    int fd = FdOf(s);
    if (fd < 0) return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Failed();
    // Changes the one bit and keeps the other status flags, because F_SETFL replaces them
    // together.
    flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags) == 0 || Failed();
}

bool OsSetSendTimeout(OsSocket s, uint32_t timeoutMs)
{
    int fd = FdOf(s);
    if (fd < 0) return false;
    // The remainder keeps the microseconds below one million, as the kernel demands: 2500 ms
    // becomes 2 s and 500000 us. A timeout of 0 means no limit at all.
    struct timeval limit = {static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 || Failed();
}

// Connects with a time limit by making the socket non-blocking, starting the attempt and waiting
// for it in PollFor. The timeout covers the whole wait, signals included.
bool OsConnectWithin(OsSocket s, uint32_t address, uint16_t port, uint32_t timeoutMs)
{
    if (PosixFaultInjected(OS_FAULT_CONNECT)) return false;
    int fd = FdOf(s);
    if (fd < 0 || !OsSetNonBlocking(s, true)) return false;
    sockaddr_in sa = MakeAddress(address, port);
    // Collects the outcome from all paths as an errno value, 0 meaning connected, so that it is
    // translated in one place at the end.
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the attempt
        // also goes on in the background. Other errors are final and need no wait.
        if (errno != EINPROGRESS && errno != EINTR) {
            err = errno;
        } else {
            short revents = 0;
            int rc = PollFor(fd, POLLOUT, timeoutMs, &revents);
            socklen_t length = sizeof err;
            if (rc < 0) err = errno;
            else if (rc == 0) err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
        }
    }
    // Blocking again for whoever uses it next; a failed socket is only closed.
    if (err == 0 && !OsSetNonBlocking(s, false)) return false;
    if (err == 0) return true;
    PosixSetSocketErrno(err);
    return false;
}

// Waits for several sockets at once and returns how many entries have something to report, 0 on
// timeout or -1 on error. `fds` runs parallel to `entries`, so index i means the same socket in
// both.
int OsPollSockets(OsPollEntry *entries, size_t count, uint32_t timeoutMs)
{
    std::vector<struct pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
        // A socket that cannot be a descriptor is left out (poll skips -1).
        fds[i].fd = entries[i].socket > static_cast<OsSocket>(INT_MAX) ? -1 : static_cast<int>(entries[i].socket);
        // Only readable and writable are requested: poll reports errors and hang-ups whether asked
        // or not.
        fds[i].events = static_cast<short>(((entries[i].events & OS_POLL_IN) ? POLLIN : 0) |
                                           ((entries[i].events & OS_POLL_OUT) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc;
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != OS_INFINITE) {
            int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        rc = poll(fds.data(), static_cast<nfds_t>(count), waitMs);
        if (rc < 0 && errno == EINTR) continue;
        // As in PollFor, a timeout after a full INT_MAX slice is not yet the caller's timeout.
        if (rc == 0 && waitMs == INT_MAX) continue;
        break;
    }
    if (rc < 0) {
        Failed();
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        // Several bits can be set together, for instance readable and hung up when data is left
        // from a peer that has gone. A left-out socket keeps 0 here.
        entries[i].revents =
            static_cast<short>(((r & POLLIN) ? OS_POLL_IN : 0) | ((r & POLLOUT) ? OS_POLL_OUT : 0) |
                               ((r & (POLLERR | POLLNVAL)) ? OS_POLL_ERROR : 0) | ((r & POLLHUP) ? OS_POLL_HANGUP : 0));
    }
    return rc;
}

uint32_t OsParseIPv4(const char *text)
{
    // Only a full dotted quad of decimal parts 0..255 is an address. inet_addr
    // would also take "10.1.1", "10" or "0x0a.1.1.1" (and Linux's trailing
    // junk after a space); the library hands those to the resolver instead.
    // As with inet_addr, "255.255.255.255" cannot be told from a failure.
    in_addr address;
    if (!text || inet_pton(AF_INET, text, &address) != 1) return OS_INADDR_NONE;
    return address.s_addr;
}

bool OsFormatIPv4(uint32_t address, char *out, size_t outSize)
{
    in_addr a;
    a.s_addr = address;
    if (!out || outSize > static_cast<size_t>(INT_MAX) ||
        !inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(outSize))) {
        PosixSetSocketError(OS_WSAEFAULT);
        return false;
    }
    return true;
}

bool OsResolveHostIPv4(const char *hostName, uint32_t *address)
{
    if (PosixFaultInjected(OS_FAULT_RESOLVE_HOST)) return false;
    if (!hostName || !address) {
        PosixSetSocketError(OS_WSAEFAULT);
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(hostName, nullptr, &hints, &found);
    if (rc != 0) {
        // getaddrinfo returns its own codes and not errno values; only EAI_SYSTEM means that the
        // reason is in errno.
        int code = rc == EAI_AGAIN                            ? WSATRY_AGAIN
                   : rc == EAI_FAIL                           ? WSANO_RECOVERY
                   : rc == EAI_NODATA || rc == EAI_ADDRFAMILY ? WSANO_DATA
                   : rc == EAI_MEMORY                         ? 10055  // WSAENOBUFS
                   : rc == EAI_SYSTEM                         ? PosixSocketErrorFromErrno(errno)
                                                              : WSAHOST_NOT_FOUND;
        PosixSetSocketError(code);
        return false;
    }
    bool ok = false;
    // Takes the first IPv4 address in the resolver's order. It is copied out before the list is
    // freed, and `*address` is left untouched if none is found.
    for (addrinfo *a = found; a && !ok; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        *address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
        ok = true;
    }
    freeaddrinfo(found);
    if (!ok) PosixSetSocketError(WSANO_DATA);
    return ok;
}

// Puts a host-order address into the form OsBind and OsConnect expect: 0x7F000001 becomes the
// bytes 7F 00 00 01, that is 127.0.0.1.
uint32_t OsHostToNet32(uint32_t value) { return htonl(value); }
// Not for the ports given to OsBind or OsConnect: MakeAddress swaps those itself, and a second
// swap on a little-endian machine would undo the first.
uint16_t OsHostToNet16(uint16_t value) { return htons(value); }
