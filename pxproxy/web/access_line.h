// One line of the access log, in the Common Log Format with two fields
// added, the request's result and the milliseconds it took:
//   127.0.0.1 - - [25/Dec/2026:17:43:06 +0000] "GET http://h/p HTTP/1.1" 200 1234 HIT 3
// Every byte a client chose is escaped, so that no request can split a
// line or forge one, and no credential is written. Without files or
// sockets, so that each piece can be tried on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What became of a request: the line's result field.
inline constexpr const char *PX_RESULT_HIT = "HIT";                        // from the cache, fresh
inline constexpr const char *PX_RESULT_REVALIDATED = "REVALIDATED";        // a kept copy the next hop confirmed (304)
inline constexpr const char *PX_RESULT_MISS = "MISS";                      // the next hop's answer
inline constexpr const char *PX_RESULT_PUSHED = "PUSHED";                  // a parent's answer sent ahead to a child
inline constexpr const char *PX_RESULT_TUNNEL = "TUNNEL";                  // a CONNECT tunnel, logged as it closed
inline constexpr const char *PX_RESULT_DENIED = "DENIED";                  // 403: not an allowed destination
inline constexpr const char *PX_RESULT_LOOP = "LOOP";                      // 403, 508: it would come back here
inline constexpr const char *PX_RESULT_BAD_REQUEST = "BAD_REQUEST";        // 400: malformed or unclear framing
inline constexpr const char *PX_RESULT_CONTROL_DENIED = "CONTROL_DENIED";  // 403: a control request from a page
inline constexpr const char *PX_RESULT_AUTH_REQUIRED = "AUTH_REQUIRED";    // 407: a child's request not signed
inline constexpr const char *PX_RESULT_HOP_FAILED = "HOP_FAILED";          // 502: next hop unreachable or invalid
inline constexpr const char *PX_RESULT_HOP_TIMEOUT = "HOP_TIMEOUT";        // 504: next hop silent too long
inline constexpr const char *PX_RESULT_ABORTED = "ABORTED";                // status 000: cut off by the stop

// The result of a refusal of the proxy's own by its status; a 403 that is
// a loop is told by its caller.
const char *PxRefusalResult(int status);

// The most of a request line the log keeps; a longer one is cut and
// ends in "...".
const size_t PX_LOG_REQUEST_LIMIT = 4096;

// Bytes a client sent, safe inside one quoted field: printable ASCII
// stays, '"' and '\' get a '\' before them, any other byte is \xHH.
std::string PxLogEscape(std::string_view text);
// The target without the user name and password that an absolute URL
// ("http://user:pw@host/") or, for CONNECT, an authority may carry.
std::string PxStripUserinfo(std::string_view target, bool authority);
// The request field's text (unquoted): method, target without userinfo,
// version, cut and escaped.
std::string PxLogRequestLine(std::string_view method, std::string_view target, std::string_view version);
// The same for a head the parser refused: its first line up to the first
// CR or LF, so that no field (Proxy-Authorization among them) comes along.
std::string PxLogRawRequestLine(std::string_view head);

struct PxAccessEntry {
    uint32_t client = 0;   // IPv4 address, network order
    int64_t unixTime = 0;  // when the request's head came
    std::string request;   // PxLogRequestLine's text
    int status = 0;        // 0: none was sent
    uint64_t bytes = 0;    // body bytes sent to the client
    const char *result = PX_RESULT_ABORTED;
    uint64_t ms = 0;
};
// The line, without its line feed.
std::string PxAccessLine(const PxAccessEntry &entry);
