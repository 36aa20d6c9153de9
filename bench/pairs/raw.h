// The floors' own socket calls, straight to the system: what the library's
// layer is measured against.
#pragma once

#include <cstdint>
#include <string>

namespace pairs {

// The first port at or above start that a socket bound to any address can
// take, as the library's search decides it; -1 when none.
int32_t RawBindLoop(uint16_t start);
// Connect to 127.0.0.1:port, send all of request, one wait and one receive
// of at most 1024 bytes, close. The bytes received, or -1.
int RawExchange(uint16_t port, const std::string &request, char *answer, int capacity);
// The same, but everything until the proxy closes (for its status).
std::string RawFetch(uint16_t port, const std::string &request);
// True when a connection to 127.0.0.1:port is accepted; closed at once.
bool RawConnect(uint16_t port);
// A listener on 127.0.0.1:port (keeps the port busy), or -1; RawClose ends it.
intptr_t RawListen(uint16_t port);
void RawClose(intptr_t socket);

}  // namespace pairs
