// Winsock 2: IPv4 TCP only, as the library uses it.
#include "platform/win32/win32.h"

#include <cstring>
#include <vector>

namespace {

// Maps the socket layer onto Winsock, taking IPv4 addresses in network byte order and ports in
// host order. Failures are reduced to false, -1 or an invalid socket, and the reason stays in
// Winsock's per-thread error, so OsSocketError has to be read before another socket call on that
// thread. OsSocketStartup comes first and is balanced by OsSocketCleanup. Several calls first ask
// whether a fault is armed and then fail without touching the network.
sockaddr_in Ipv4Address(uint32_t address, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}

}  // namespace

int OsSocketStartup(uint16_t requestedVersion, uint16_t *grantedVersion)
{
    // Cleared first, so a failed start reports version 0.
    if (grantedVersion) *grantedVersion = 0;
    // WSAStartup answers its error instead of setting it; an injected one is
    // also left for OsSocketError, as the other socket calls leave theirs.
    if (Win32SocketFaultHit(OS_FAULT_SOCKET_STARTUP)) return WSAGetLastError();
    WSADATA data;
    int result = WSAStartup(requestedVersion, &data);
    // The granted version can be lower than the requested one.
    if (result == 0 && grantedVersion) *grantedVersion = data.wVersion;
    return result;
}

void OsSocketCleanup() { WSACleanup(); }

int OsSocketError() { return WSAGetLastError(); }

OsSocket OsTcpSocket()
{
    if (Win32SocketFaultHit(OS_FAULT_TCP_SOCKET)) return OS_INVALID_SOCKET;
    // Zero flags leave out WSA_FLAG_OVERLAPPED, which plain socket() would set, so this socket
    // cannot do overlapped I/O.
    SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
    return s == INVALID_SOCKET ? OS_INVALID_SOCKET : static_cast<OsSocket>(s);
}

// On with 0 seconds makes the close abortive: unsent data is dropped and the connection is reset
// instead of lingering. When off, the seconds are ignored.
bool OsSetLinger(OsSocket s, bool on, uint16_t seconds)
{
    linger value;
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    return setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

bool OsSetReuseAddress(OsSocket s)
{
    // Windows' SO_REUSEADDR would let a second socket take a port that a
    // listener holds. What callers want, a rebind despite connections
    // waiting out their close, Windows grants without any option; refuse
    // only a handle that is not a socket, as the POSIX call would.
    int type = 0;
    int length = sizeof type;
    // Only the call's success matters; the type it reads is discarded.
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &length) == 0;
}

bool OsBind(OsSocket s, uint32_t address, uint16_t port)
{
    if (Win32SocketFaultHit(OS_FAULT_BIND)) return false;
    sockaddr_in a = Ipv4Address(address, port);
    return bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
}

bool OsListen(OsSocket s, int backlog) { return listen(s, backlog) == 0; }

OsSocket OsAccept(OsSocket s)
{
    SOCKET c = accept(s, nullptr, nullptr);
    return c == INVALID_SOCKET ? OS_INVALID_SOCKET : static_cast<OsSocket>(c);
}

bool OsConnect(OsSocket s, uint32_t address, uint16_t port)
{
    if (Win32SocketFaultHit(OS_FAULT_CONNECT)) return false;
    sockaddr_in a = Ipv4Address(address, port);
    return connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
}

int OsSend(OsSocket s, const char *data, int length)
{
    if (Win32SocketFaultHit(OS_FAULT_SEND)) return -1;
    int n = send(s, data, length, 0);
    // The count may be below length on a non-blocking socket, so callers must go by it.
    return n == SOCKET_ERROR ? -1 : n;
}

// Returns 0 when the peer has closed its sending side in order, -1 on an error.
int OsRecv(OsSocket s, char *buffer, int capacity)
{
    if (Win32SocketFaultHit(OS_FAULT_RECV)) return -1;
    int n = recv(s, buffer, capacity, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Answers 1 for readable, 0 for a timeout and -1 for an error. An orderly close also counts as
// readable, as does a connection waiting on a listener.
int OsWaitReadable(OsSocket s, uint32_t timeoutMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    timeval limit;
    limit.tv_sec = static_cast<long>(timeoutMs / 1000);
    // The remainder goes in as microseconds: 2500 ms becomes 2 s and 500000 us.
    limit.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    // Winsock ignores the first argument. A null limit waits for ever, a zero one only polls.
    int n = select(0, &readable, nullptr, nullptr, timeoutMs == OS_INFINITE ? nullptr : &limit);
    if (n == SOCKET_ERROR) return -1;
    return n > 0 ? 1 : 0;
}

bool OsCloseSocket(OsSocket s) { return closesocket(s) == 0; }

// After a bind to port 0 this tells which port the system chose; 0 means failure or a socket not
// yet bound.
uint16_t OsSocketPort(OsSocket s)
{
    sockaddr_in a;
    int length = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

bool OsPeerAddress(OsSocket s, uint32_t *address)
{
    sockaddr_in a;
    int length = sizeof a;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&a), &length) != 0 || a.sin_family != AF_INET) return false;
    if (address) *address = a.sin_addr.s_addr;
    return true;
}

bool OsSetNonBlocking(OsSocket s, bool on)
{
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

bool OsSetSendTimeout(OsSocket s, uint32_t timeoutMs)
{
    // Windows takes this option as a DWORD of milliseconds, not a timeval; 0 means no limit.
    DWORD limit = timeoutMs;
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&limit), sizeof limit) == 0;
}

// Bounds a connect by starting it non-blocking and waiting in select. Success leaves the socket
// blocking, whatever its mode was before; a failed attempt leaves it non-blocking.
bool OsConnectWithin(OsSocket s, uint32_t address, uint16_t port, uint32_t timeoutMs)
{
    if (Win32SocketFaultHit(OS_FAULT_CONNECT)) return false;
    if (!OsSetNonBlocking(s, true)) return false;
    sockaddr_in a = Ipv4Address(address, port);
    int err = 0;
    if (connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        err = WSAGetLastError();
        // This error only means the connect is under way; any other is final.
        if (err == WSAEWOULDBLOCK) {
            // select, not WSAPoll: older WSAPoll never reports a refused connect.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(static_cast<SOCKET>(s), &writable);
            // Winsock reports a failed connect in the except set, not the write set.
            FD_SET(static_cast<SOCKET>(s), &failed);
            timeval limit;
            limit.tv_sec = static_cast<long>(timeoutMs / 1000);
            limit.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
            int n = select(0, nullptr, &writable, &failed, timeoutMs == OS_INFINITE ? nullptr : &limit);
            if (n == SOCKET_ERROR) {
                err = WSAGetLastError();
            } else if (n == 0) {
                // A select that times out sets no error of its own.
                err = WSAETIMEDOUT;
            } else if (FD_ISSET(static_cast<SOCKET>(s), &failed)) {
                int length = sizeof err;
                // A failed query or a zero code must not pass for a connection, so both count as
                // refused.
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &length) != 0 || err == 0)
                    err = WSAECONNREFUSED;
            } else {
                err = 0;
            }
        }
    }
    if (err == 0 && !OsSetNonBlocking(s, false)) return false;
    if (err == 0) return true;
    // Set last, because the calls since may have changed the thread's error and the timeout and
    // fallback codes were never in it.
    WSASetLastError(err);
    return false;
}

int OsPollSockets(OsPollEntry *entries, size_t count, uint32_t timeoutMs)
{
    std::vector<WSAPOLLFD> fds(count);
    for (size_t i = 0; i < count; ++i) {
        // Cleared before the poll, so a failing call leaves no stale results.
        entries[i].revents = 0;
        fds[i].fd = static_cast<SOCKET>(entries[i].socket);
        fds[i].events = static_cast<short>(((entries[i].events & OS_POLL_IN) ? POLLRDNORM : 0) |
                                           ((entries[i].events & OS_POLL_OUT) ? POLLWRNORM : 0));
        fds[i].revents = 0;
    }
    // The wait is a signed int in which negative means no limit; values above 0x7FFFFFFF, about
    // 24.8 days, are therefore treated as infinite.
    int wait = timeoutMs == OS_INFINITE || timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
    int rc = WSAPoll(fds.data(), static_cast<ULONG>(count), wait);
    if (rc == SOCKET_ERROR) return -1;
    for (size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        entries[i].revents =
            static_cast<short>(((r & POLLRDNORM) ? OS_POLL_IN : 0) | ((r & POLLWRNORM) ? OS_POLL_OUT : 0) |
                               ((r & (POLLERR | POLLNVAL)) ? OS_POLL_ERROR : 0) | ((r & POLLHUP) ? OS_POLL_HANGUP : 0));
    }
    // Counts the entries with events, not the events themselves; 0 is a timeout.
    return rc;
}

uint32_t OsParseIPv4(const char *text)
{
    // Only four decimal parts of 0..255, without leading zeros, as the POSIX
    // backend takes them. inet_addr would also read "10.1.1", "10", octal
    // and hexadecimal parts, or stop at a blank; the library sends such
    // texts to the resolver instead.
    if (!text) return OS_INADDR_NONE;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return OS_INADDR_NONE;
        int value = 0, digits = 0;
        // Stopping after four digits keeps value at 9999 or less, so a long run cannot overflow
        // it.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p++ - '0');
            ++digits;
        }
        // p[-digits] is the part's first digit: "010" is refused, while a lone "0" passes.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && p[-digits] == '0')) return OS_INADDR_NONE;
    }
    if (*p != '\0') return OS_INADDR_NONE;
    return inet_addr(text);
}

bool OsFormatIPv4(uint32_t address, char *out, size_t outSize)
{
    if (!out) return false;
    in_addr a;
    a.s_addr = address;
    const char *text = inet_ntoa(a);
    if (!text) return false;
    size_t length = std::strlen(text);
    if (length >= outSize) return false;
    // Copied at once, since inet_ntoa's buffer is Winsock's and a later call on the thread
    // overwrites it.
    std::memcpy(out, text, length + 1);
    return true;
}

bool OsResolveHostIPv4(const char *hostName, uint32_t *address)
{
    if (Win32SocketFaultHit(OS_FAULT_RESOLVE_HOST)) return false;
    if (!hostName) return false;
    hostent *host = gethostbyname(hostName);
    // Only the first address is used, and it must be a 4-byte IPv4 one.
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0]) return false;
    uint32_t value;
    std::memcpy(&value, host->h_addr_list[0], sizeof value);
    if (address) *address = value;
    return true;
}

uint32_t OsHostToNet32(uint32_t value) { return htonl(value); }

uint16_t OsHostToNet16(uint16_t value) { return htons(value); }
