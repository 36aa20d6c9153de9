// The server: one event loop, run by a few threads, on which every client
// connection, next-hop connection, tunnel and body relay is a coroutine,
// every wait a timer and every send asynchronous, so that no client can
// hold another up and the control port answers under any forwarding load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "access_log.h"
#include "cache.h"
#include "control.h"
#include "metrics.h"
#include "stats_file.h"
#include "switches.h"
#include "web/codecs.h"
#include "web/link_auth.h"
#include "web/web.h"

struct PxLoop;       // the loop's own state (net.h)
struct PxPushState;  // pages sent ahead (push.h)

// What the status text counts; each is changed from any of the loop's
// threads.
struct PxCounters {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> heartbeats{0};
    std::atomic<uint64_t> heartbeatsUnanswered{0};
    std::atomic<uint64_t> configuresAccepted{0};
    std::atomic<uint64_t> configuresRefused{0};
    std::atomic<uint64_t> configuresParentFailed{0};
    std::atomic<uint64_t> statusRequests{0};
    std::atomic<uint64_t> forwarded{0};  // requests sent on to a next hop
    std::atomic<uint64_t> refused{0};    // answered 4xx or 508 by the proxy itself, never sent on
    std::atomic<uint64_t> cacheHits{0};
    std::atomic<uint64_t> badRequests{0};
    std::atomic<uint64_t> controlRefused{0};  // 403: not from loopback, or a foreign Host
    std::atomic<uint64_t> loopsRefused{0};    // requests that would come back to this proxy
    std::atomic<uint64_t> idleDropped{0};     // waiting connections closed to make room
    // Shown only by /metrics.
    std::atomic<uint64_t> cacheMisses{0};  // answers relayed from the next hop
    std::atomic<uint64_t> revalidated{0};  // answered from a copy the next hop confirmed
    std::atomic<uint64_t> ruleRefused{0};  // destinations outside the allowed networks
    std::atomic<uint64_t> tunnelsOpen{0};
    PxRefusals refusals;       // the proxy's own answers by status
    PxLatency forwardLatency;  // of misses and revalidations
};

struct PxServer {
    PxSwitches switches;
    PxLoop *loop = nullptr;
    // When it started, for the status text's start time and uptime.
    int64_t startedUnix = PxUnixNow();
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
    std::atomic<bool> stopping{false};

    std::mutex lock;  // guards settings and lastConfigureForm
    PxSettings settings;
    const char *lastConfigureForm = "";
    PxCounters counters;

    // The cache has a lock of its own: growing the file may take a while,
    // and the loop never waits for it (forward.cpp).
    std::mutex cacheLock;
    PxCache cache;
    std::atomic<bool> cacheGrowing{false};  // set while the file grows at start

    PxStats stats;

    // A parent started with -C admits only requests its children signed
    // with a session's secret (link_auth.h); null without -C. The signer
    // signs this proxy's own requests to its parent once a session is set.
    PxAdmission *admission = nullptr;
    PxLinkSigner signer;
    // -b: the address listened on besides the loopback (network order; 0
    // with none, or for the wildcard, which takes in the loopback).
    uint32_t outerAddress = 0;

    // Where the proxy may connect to (-N, else PXPROXY_DESTINATIONS), and
    // how long the next hop may take to answer. Set before the server starts.
    PxDestinationRule destinations;
    uint32_t answerTimeoutMs = 30000;
    // How long an open tunnel may carry nothing either way
    // (PXPROXY_TUNNEL_IDLE_MS).
    uint32_t tunnelIdleMs = 300000;
    // The codings of the link to a parent or a child, best first
    // (PXPROXY_LINK_CODINGS measures others).
    std::vector<PxLinkCoding> linkCodings = PxDefaultLinkCodings();
    // PXPROXY_TEST_STORE_DELAY_MS: a pause before an answer is kept, which
    // widens the moment between the client's last byte and the store.
    uint32_t testStoreDelayMs = 0;

    // PXPROXY_HEARTBEAT_SILENT_AFTER_MS: from silentFrom on, heartbeats get
    // no answer. Set before the server starts.
    bool heartbeatsFallSilent = false;
    std::chrono::steady_clock::time_point silentFrom;

    // -L or PXPROXY_ACCESS_LOG; null when off. Set before the server starts.
    PxAccessLog *accessLog = nullptr;

    // The pages this parent pushes (-Y, else PXPROXY_PUSH) and the pushes
    // this child waits for. Set before the server starts.
    std::shared_ptr<PxPushState> push;

    // Set by SIGINT, SIGTERM or SIGHUP; main ends as for its exit event.
    OsHandle signalEvent = nullptr;
};

// How long a parent keeps a child's connection waiting for its next
// request, and tells the child so (Keep-Alive: timeout=65): a child keeps
// its idle connections to the parent a little less, at most PX_LINK_KEEP,
// so that a request after a pause of a minute finds one warm and the
// parent never closes one the child is about to use.
const std::chrono::seconds PX_LINK_WAIT{65};
const std::chrono::seconds PX_LINK_KEEP{60};
// Whether a request came from a child pxproxy (its Via).
bool PxFromChild(const std::vector<PxHeader> &fields);

// The link's session proof (link.cpp). PxLinkStart draws this run's
// number and reads the credentials file of -C: false with *error when it
// cannot be used.
bool PxLinkStart(PxServer *server, std::string *error);
void PxLinkEnd(PxServer *server);
// Adds the proof to a request for the parent once a session is set.
void PxSignForParent(PxServer *server, const std::string &method, const std::string &target,
                     std::vector<PxHeader> *fields);
// PX_ADMIT_OK, or why a parent started with -C refuses the request.
int PxAdmitRequest(PxServer *server, const PxRequest &request);

// Pages sent ahead (push.cpp): the server's push state from -Y, else
// PXPROXY_PUSH ("on" or a budget in KiB; a malformed value leaves pushing
// off, with *warning), and its status lines.
void PxPushStart(PxServer *server, std::string *warning);
void PxPushStatus(PxServer *server, std::string *out);
void PxPushFigures(const PxServer *server, PxMetricsFigures *figures);

// Binds 127.0.0.1:port and listens. False with a message.
bool PxServerListen(PxServer *server, std::string *error);
bool PxServerStart(PxServer *server);
// Stops accepting, closes every connection and waits up to waitMs for
// the loop's threads. True when every one ended.
bool PxServerStop(PxServer *server, uint32_t waitMs);
void PxServerDestroy(PxServer *server);
// The status text (the body of GET http://127.0.0.1/status).
std::string PxStatusText(PxServer *server);
// The /metrics text.
std::string PxMetricsOf(PxServer *server);
// Whether address:port (network order) is where this proxy listens: a
// parent or tunnel there would bring every request back to it.
bool PxIsOwnAddress(const PxServer *server, uint32_t address, uint16_t port);
