// The session settings jobs' helpers: host name resolution, the direct probe
// of the parent proxy and the clearing of the session credentials. The jobs
// themselves are declared with the other handlers in jobs/handlers.h.
#pragma once

#include <cstdint>

#include "core/state.h"

// True for a non-empty text of digits and full stops with exactly three
// full stops; the numbers are not looked at.
bool IsDottedQuad(const char *text);
// The dotted IPv4 address of a host text, in a new 1024-character text
// (released with ReleaseMessageText), or null. A dotted text must be an
// address as written (leading zeros refused) or the broadcast address.
char *ResolveHost(const char *host);
// Asks the parent at `parentIp` and `parentCompressedPort` directly whether
// it answers at all: PXR_OK, PXR_FAILED, PXR_SOCKET, PXR_TIMEOUT or
// PXR_PARENT_FAILED.
ResultCode ProbeParentDirect();
// The session values to 0, the session id and secret to empty texts.
void ClearSessionCredentials();

// The one deadline of the whole parent probe: 150000 ms; tests may
// shorten it.
extern uint32_t g_parentProbeWaitMs;
