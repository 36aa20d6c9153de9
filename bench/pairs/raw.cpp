/*
 * Makes TCP calls straight on the system's sockets, with a typedef and macros covering the
 * differences between Winsock and POSIX. The client calls share one loopback connect and close
 * their socket before returning, on failure too. A listener instead leaves as a plain integer,
 * which the caller owns and must hand back for closing. No state is kept between calls.
 */
#include "raw.h"

#ifdef _WIN32
#include <winsock2.h>
typedef SOCKET RawSocket;
#define RAW_INVALID INVALID_SOCKET
#define RawCloseSocket closesocket
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int RawSocket;
#define RAW_INVALID (-1)
#define RawCloseSocket close
#endif

#include <cstring>

namespace pairs {
namespace {

sockaddr_in Address(uint32_t hostOrderAddress, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    a.sin_port = htons(port);
    return a;
}

const uint32_t LOOPBACK = 0x7F000001u;

// True also when the peer has closed or the socket has an error, so the receive that follows may
// return 0 or less. A timeout and a failed wait both give false.
bool WaitReadable(RawSocket s, int timeoutMs)
{
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval t = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &t) == 1;
#else
    pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
#endif
}

RawSocket Connected(uint16_t port)
{
    RawSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == RAW_INVALID) return s;
    sockaddr_in a = Address(LOOPBACK, port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        RawCloseSocket(s);
        return RAW_INVALID;
    }
    return s;
}

}  // namespace

int32_t RawBindLoop(uint16_t start)
{
    RawSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == RAW_INVALID) return -1;
#ifndef _WIN32
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    // A failed bind leaves the socket unbound, so one socket serves for each try. The counter is
    // wider than a port, since 16 bits would wrap from 65535 to 0 and never end the loop. From
    // 20000 with 16 busy ports, the 17th bind succeeds and 20016 is returned.
    for (uint32_t p = start; p <= 65535; ++p) {
        sockaddr_in a = Address(INADDR_ANY, static_cast<uint16_t>(p));
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            RawCloseSocket(s);
            return static_cast<int32_t>(p);
        }
    }
    RawCloseSocket(s);
    return -1;
}

int RawExchange(uint16_t port, const std::string &request, char *answer, int capacity)
{
    RawSocket s = Connected(port);
    if (s == RAW_INVALID) return -1;
    // send may take only part of the request, so each pass goes on from the first unsent byte.
    for (size_t sent = 0; sent < request.size();) {
        int n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) {
            RawCloseSocket(s);
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    // A result of 0 means the peer closed without answering; no terminating null is added.
    int got = WaitReadable(s, 4000) ? static_cast<int>(recv(s, answer, capacity, 0)) : -1;
    RawCloseSocket(s);
    return got;
}

std::string RawFetch(uint16_t port, const std::string &request)
{
    std::string all;
    RawSocket s = Connected(port);
    if (s == RAW_INVALID) return all;
    if (send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
        char buffer[4096];
        // A close, an error or 4 s of silence ends the loop, and what arrived before is kept.
        for (int n; WaitReadable(s, 4000) && (n = static_cast<int>(recv(s, buffer, sizeof buffer, 0))) > 0;)
            all.append(buffer, static_cast<size_t>(n));
    }
    RawCloseSocket(s);
    return all;
}

bool RawConnect(uint16_t port)
{
    RawSocket s = Connected(port);
    if (s == RAW_INVALID) return false;
    RawCloseSocket(s);
    return true;
}

intptr_t RawListen(uint16_t port)
{
    RawSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == RAW_INVALID) return -1;
    sockaddr_in a = Address(LOOPBACK, port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
        RawCloseSocket(s);
        return -1;
    }
    // The socket stays open, which is what holds the port.
    return static_cast<intptr_t>(s);
}

void RawClose(intptr_t socket) { RawCloseSocket(static_cast<RawSocket>(socket)); }

}  // namespace pairs
