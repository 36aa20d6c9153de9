// The control port's rules (control.cpp): which requests are control
// requests and who may send them, the settings configure requests change,
// and the control answers. Without sockets or locks: the server holds the
// one PxSettings under its lock and calls these on a copy or under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http_codec.h"
#include "switches.h"

// Settings the proxy runs with: the switches first, then what configure
// requests replaced.
struct PxSettings {
    PxText screenName;
    PxText clientIp;
    PxText clientCookie;
    PxText parentIp;
    int32_t parentCompressedPort = -1;
    int32_t parentUncompressedPort = -1;
    int32_t sslParentPort = -1;
    int32_t compression = 0;
    // Session values, only from a session configure request. Held in memory
    // only: never written to a file, and /status shows the texts by length.
    bool sessionSet = false;
    int32_t authSequenceNo = 0;
    int32_t authSslParentPort = 0;
    int32_t authSessionIdLen = 0;
    std::string authSessionId;
    int32_t authSecretLen = 0;
    std::string authSecret;
};

void PxSettingsFromSwitches(const PxSwitches &switches, PxSettings *settings);

enum PxRequestKind {
    PX_REQUEST_HEARTBEAT,
    PX_REQUEST_CONFIGURE,
    PX_REQUEST_STATUS,
    PX_REQUEST_FLUSH,    // pxproxy's own: the counters to the file now
    PX_REQUEST_METRICS,  // pxproxy's own: its figures for monitoring tools
    PX_REQUEST_OTHER,    // forwarded through the parent, if any
};
// ownPort: the control port; "http://127.0.0.1:<other port>/status" is a
// local web server's page, not a control request.
PxRequestKind PxClassifyRequest(const PxRequest &request, uint16_t ownPort);
// Whether a control request may be honoured: it comes from a loopback peer
// (address in network byte order) and carries no Host header or one that
// names 127.0.0.1 or localhost. The library sends no Host; a browser always
// sends one, so a page whose name was pointed at 127.0.0.1 is refused.
bool PxControlAllowed(const PxRequest &request, uint32_t peer);

// The X-CONFIGURE values of an answer.
enum : int {
    PX_CONFIGURE_REFUSED = 0,
    PX_CONFIGURE_ACCEPTED = 1,
    PX_CONFIGURE_PARENT_FAILED = 2,
};

// A TCP reachability test of one parent port within timeoutMs.
typedef bool (*PxProbeFn)(uint32_t address, uint16_t port, uint32_t timeoutMs);

// Applies the values of a configure request to *settings, all or none:
// PX_CONFIGURE_REFUSED (settings unchanged) when one is malformed, else
// PX_CONFIGURE_ACCEPTED. *form names the request form ("standard",
// "session", "set-host").
int PxApplyConfigure(const PxRequest &request, PxSettings *settings, const char **form);
// When the request names a parent (PARENTIP with a port), probes each port
// it gives within one time limit: PX_CONFIGURE_PARENT_FAILED when one
// cannot be reached, else PX_CONFIGURE_ACCEPTED.
int PxProbeNamedParent(const PxRequest &request, PxProbeFn probe, uint32_t timeoutMs);
// The parent a configure request names: its address (network order) and
// the distinct ports it gives. False when it names no address.
bool PxNamedParent(const PxRequest &request, uint32_t *address, std::vector<uint16_t> *ports);
// Whether the parent's address or one of its ports differs: only then is
// the parent probed, so that a request that merely repeats it (to change the
// screen name, say) does not fail while the parent is briefly down.
bool PxParentChanged(const PxSettings &before, const PxSettings &after);

// Answers of the control port, each a whole response.
std::string PxHeartbeatAnswer();
std::string PxConfigureAnswer(int value, int32_t ppFlag);
std::string PxPlainAnswer(int status, const char *reason, const std::string &body, const char *type = "text/plain");

// One "key=value" line of the status text, the value escaped so that the
// line stays one line: '\\' -> "\\\\", LF -> "\\n", CR -> "\\r".
void PxStatusLine(std::string *out, const char *key, const std::string &value);
void PxStatusNumber(std::string *out, const char *key, int64_t value);
// Seconds since 1970 (UTC) now, and at a FILETIME.
int64_t PxUnixNow();
int64_t PxUnixOf(uint64_t fileTime);
const uint64_t PX_FILETIME_SECOND = 10000000ull;
// The settings' lines of the status text; the session's secrets are shown
// by their lengths only.
void PxSettingsStatus(const PxSettings &settings, const PxSwitches &switches, std::string *out);
