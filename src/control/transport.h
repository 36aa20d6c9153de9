// The loopback transport to the proxy's control port: one connection per
// exchange, the whole request sent, one wait and one receive for the answer.
// Worker thread only.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Results of the transport operations (plain integers, not ResultCodes; the
// message layer turns a negative one into the code of its absolute value).
enum : int32_t {
    TRANSPORT_OK = 0,
    TRANSPORT_FAILED = -1,    // no socket, the wait failed or the buffer has no room
    TRANSPORT_SOCKET = -21,   // refused before a socket, or socket, connect or send failed
    TRANSPORT_RECEIVE = -24,  // the receive failed
    TRANSPORT_TIMEOUT = -25,  // nothing arrived within the wait
};

// The wait kind of the set-host exchange; any other waits
// `responseTimeoutSeconds`.
enum : int32_t { WAIT_KIND_SET_HOST = 2 };

// How long a set-host exchange waits for its answer: 150000 ms; tests may
// shorten it.
extern uint32_t g_setHostWaitMs;

// Sets *socket to OS_INVALID_SOCKET, then to a new stream socket.
int32_t CreateControlSocket(OsSocket *socket);
// Connects to 127.0.0.1 at the low 16 bits of `controlPort`.
int32_t ConnectControlSocket(OsSocket socket);
// Sends all of data, looping over partial sends.
int32_t SendAll(const char *data, int32_t length, OsSocket socket);
// Create, connect, check that the listener is the proxy's
// (`proxyProcessId`), send. *socket holds whatever socket was made, also
// after a failure; the caller closes it.
int32_t SendControlRequest(const char *data, int32_t length, OsSocket *socket);
// One wait and one receive of at most capacity bytes; no terminator added.
// A byte count (0: closed without an answer) or a negative result.
int32_t ReceiveControlResponse(char *buffer, int32_t capacity, OsSocket socket, int32_t waitKind);
// Closes the socket unless it is OS_INVALID_SOCKET.
int32_t CloseControlSocket(OsSocket socket);
