// The loopback transport to the proxy's control port.
#include "control/transport.h"

#include <string>

#include "core/state.h"

uint32_t g_setHostWaitMs = 150000;

namespace {

// `responseTimeoutSeconds` as a wait: a value below 1 polls once, a huge
// one stays finite.
uint32_t ResponseWaitMs()
{
    int64_t seconds = Worker().responseTimeoutSeconds;
    if (seconds < 0) seconds = 0;
    int64_t ms = seconds * 1000;
    return ms >= OS_INFINITE ? OS_INFINITE - 1 : static_cast<uint32_t>(ms);
}

// Every request carries the session's secrets: only the proxy we started
// may hear it. Checked once our connection stands, so the listener judged
// is the one that took it (the proxy binds its port only when it starts,
// which this thread drives); never falls back to sending.
int32_t CheckControlPortOwner()
{
    WorkerState &worker = Worker();
    const uint16_t port = static_cast<uint16_t>(worker.controlPort & 0xFFFF);
    switch (OsTcpListenerOwnedBy(port, worker.proxyProcessId, &worker.controlPortOwner)) {
    case OS_LISTENER_OWNED: return TRANSPORT_OK;
    case OS_LISTENER_NOT_OWNED: DebugLog("SendControlRequest: control port held by another process\n"); break;
    case OS_LISTENER_UNKNOWN: {
        char reason[256];
        OsFormatErrorMessage(OsGetLastError(), reason, sizeof reason);
        DebugLog((std::string("SendControlRequest: control port owner cannot be checked: ") + reason + "\n").c_str());
        break;
    }
    }
    return TRANSPORT_SOCKET;
}

}  // namespace

int32_t CreateControlSocket(OsSocket *socket)
{
    *socket = OS_INVALID_SOCKET;
    *socket = OsTcpSocket();
    return *socket == OS_INVALID_SOCKET ? TRANSPORT_SOCKET : TRANSPORT_OK;
}

int32_t ConnectControlSocket(OsSocket socket)
{
    const uint16_t port = static_cast<uint16_t>(Worker().controlPort & 0xFFFF);
    return OsConnect(socket, OsParseIPv4("127.0.0.1"), port) ? TRANSPORT_OK : TRANSPORT_SOCKET;
}

int32_t SendAll(const char *data, int32_t length, OsSocket socket)
{
    for (int32_t sent = 0; sent < length;) {
        int n = OsSend(socket, data + sent, length - sent);
        // A send that moves nothing would loop for ever: count it failed.
        if (n <= 0) return TRANSPORT_SOCKET;
        sent += n;
    }
    return TRANSPORT_OK;
}

int32_t SendControlRequest(const char *data, int32_t length, OsSocket *socket)
{
    if (!data || length < 0 || Worker().controlPort <= 0) return TRANSPORT_SOCKET;
    if (CreateControlSocket(socket) != TRANSPORT_OK) return TRANSPORT_SOCKET;
    if (ConnectControlSocket(*socket) != TRANSPORT_OK) return TRANSPORT_SOCKET;
    if (CheckControlPortOwner() != TRANSPORT_OK) return TRANSPORT_SOCKET;
    return SendAll(data, length, *socket);
}

int32_t ReceiveControlResponse(char *buffer, int32_t capacity, OsSocket socket, int32_t waitKind)
{
    // Only the layer's invalid value means "no socket": descriptor 0 is a
    // real one on POSIX.
    if (socket == OS_INVALID_SOCKET) return TRANSPORT_FAILED;
    const uint32_t waitMs = waitKind == WAIT_KIND_SET_HOST ? g_setHostWaitMs : ResponseWaitMs();
    int ready = OsWaitReadable(socket, waitMs);
    if (ready < 0) return TRANSPORT_FAILED;
    if (ready == 0) return TRANSPORT_TIMEOUT;
    if (capacity < 1) return TRANSPORT_FAILED;
    int n = OsRecv(socket, buffer, capacity);
    return n < 0 ? TRANSPORT_RECEIVE : n;
}

int32_t CloseControlSocket(OsSocket socket)
{
    if (socket == OS_INVALID_SOCKET) return TRANSPORT_OK;
    return OsCloseSocket(socket) ? TRANSPORT_OK : TRANSPORT_FAILED;
}
