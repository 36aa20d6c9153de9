// The configure and heartbeat messages: building the requests from the
// library state, sending them over the loopback transport and judging the
// proxy's answers. Worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state.h"

// What SendConfigureMessage builds; any other value is CFG_STANDARD.
enum ConfigureKind : int32_t {
    CFG_STANDARD = 0,
    CFG_SESSION = 1,
    CFG_SET_HOST = 2,
};

// The public web server named by the set-host request and by the parent
// probe. A build setting: define RAZOVA_PROBE_HOST_NAME to change it.
extern const char probeHostName[];

enum : size_t {
    MESSAGE_TEXT_SIZE = 1024,      // header lines and requests: at most 1023 characters
    CONFIGURE_ANSWER_SIZE = 1025,  // received with a capacity of 1024, then a NUL
    HEARTBEAT_ANSWER_SIZE = 1024,  // received with a capacity of 1023, then a NUL
};

// "key: text" and "key: number", cut to 1023 characters; null when no
// memory could be had. Released with ReleaseMessageText.
char *FormatTextLine(const char *key, const char *text);
char *FormatNumberLine(const char *key, int32_t number);
void ReleaseMessageText(char *text);

// The three configure requests, built from the current state. Null when no
// memory could be had, or when a line that belongs in the request would
// not fit in its 1023 characters: a request is sent whole or not at all.
char *BuildStandardRequest();
char *BuildSessionRequest();
char *BuildSetHostRequest();

// Sends the request of that kind and judges the answer: PXR_OK when the
// proxy accepted it, else PXR_FAILED, PXR_NO_MESSAGE, PXR_SOCKET,
// PXR_REJECTED, PXR_BAD_RESPONSE, PXR_TIMEOUT or PXR_PARENT_FAILED.
ResultCode SendConfigureMessage(int32_t kind);
// 0 when the proxy answered the heartbeat as alive, else -1.
int32_t SendHeartbeat();

// Judging answers: text is the received bytes followed by a NUL.
// Configure: 0 accepted, -23 rejected, -24 bad answer, -26 parent failed;
// an "X-PP:" of 0 in a "200" answer clears `ppFlag`.
int32_t ParseConfigureResponse(const char *text, int32_t count);
// Heartbeat: 0 alive, -1 otherwise.
int32_t ParseHeartbeatResponse(const char *text, int32_t count);
