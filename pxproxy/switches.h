// The proxy's command line: the switches the library starts it with, and
// the exit codes it ends with (switches.cpp). Read once at start by main;
// nothing changes a PxSwitches after that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit codes of the process.
enum : int {
    PX_EXIT_OK = 0,        // exit event set, host ended, or host already gone
    PX_EXIT_USAGE = 2,     // a switch is unknown, missing or malformed
    PX_EXIT_LISTEN = 3,    // the control port could not be listened on
    PX_EXIT_EVENT = 4,     // the exit event could not be created
    PX_EXIT_INTERNAL = 5,  // the wait for the exit event failed
    PX_EXIT_TEST_END = 6,  // ended by PXPROXY_EXIT_AFTER_MS
    PX_EXIT_LOG = 7,       // the access log could not be opened
};

// A text setting that may be absent; set-but-empty differs from absent.
struct PxText {
    bool set = false;
    std::string value;
};

// A parent's budget of subresource bytes per page it pushes, by default.
const uint32_t PX_PUSH_DEFAULT_KB = 2048;

// The cache sizes the library sets; a -S outside them is taken as the
// nearer end.
const int64_t PX_MIN_CACHE_MB = 32;
const int64_t PX_MAX_CACHE_MB = 1024;

struct PxSwitches {
    uint16_t port = 0;                    // -p, required
    uint32_t cacheSizeMB = 0;             // -S; 0 when not given
    bool clearCache = false;              // -K
    PxText parentIp;                      // -P
    PxText screenName;                    // -u
    int32_t parentCompressedPort = -1;    // -d
    int32_t parentUncompressedPort = -1;  // -D
    int32_t sslPort = -1;                 // -s
    int32_t sslParentPort = -1;           // -l
    PxText extraArgument;                 // -G
    PxText destinations;                  // -N<networks>: where requests may go
    PxText accessLog;                     // -L<file>: the access log; "-" for standard error
    PxText listenAddress;                 // -b<address>: listened on besides 127.0.0.1
    PxText credentialsFile;               // -C<file>: the sessions a parent admits
    uint32_t pushBudgetKB = 0;            // -Y[<KiB>]: a parent pushes pages' subresources; 0: off
    PxText clientIp;                      // -A
    PxText clientCookie;                  // -a
    int32_t ppFlag = 0;                   // -x <n>
    int32_t compression = 0;              // -c
    bool zFlag = false;                   // -Z
    bool hasHost = false;                 // -H
    uint32_t hostPid = 0;
};

// Parses the arguments (without the program name). 0 on success, with any
// value that was tolerated but ignored described in *warnings; otherwise
// PX_EXIT_USAGE and *error says which switch and why.
int PxParseSwitches(const std::vector<std::string> &args, PxSwitches *out, std::vector<std::string> *warnings,
                    std::string *error);
// Usage text for standard error.
const char *PxUsageText();
// "1.2.3"
std::string PxVersionText();

// Strict decimal integer: optional '-', digits only, within int64 range.
bool PxParseInteger(const std::string &text, int64_t *value);
