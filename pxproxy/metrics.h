// The /metrics text: the proxy's figures in the text exposition format that
// monitoring tools scrape (version 0.0.4). Kept apart from the loop: it is
// only formatting, and what it counts on the request path is atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "web/link_auth.h"

// Latency of forwarded requests: one atomic per bucket, not cumulative
// (the text sums them), so that an observation is one add and no lock.
struct PxLatency {
    static const int BOUNDS = 13;                    // 1 ms .. 10 s
    static const double UPPER[BOUNDS];               // seconds
    std::atomic<uint64_t> buckets[BOUNDS + 1] = {};  // the last one: above 10 s
    std::atomic<uint64_t> sumMicros{0};
    void Observe(std::chrono::steady_clock::duration elapsed);
};

// The proxy's own refusals by status; any other status counts as "other".
struct PxRefusals {
    static const int KINDS = 7;
    static const int STATUS[KINDS];  // 0: other
    std::atomic<uint64_t> counts[KINDS] = {};
    void Count(int status);
};

// One reading of every figure, taken by the server (its locks, its
// atomics), so that the text is made from plain numbers.
struct PxMetricsFigures {
    uint64_t hits = 0, misses = 0, revalidated = 0, ruleRefused = 0, loopsRefused = 0;
    uint64_t refusals[PxRefusals::KINDS] = {};
    uint64_t forwarded = 0;
    uint64_t requestBytes = 0, clientBytes = 0, nextHopBytes = 0;
    // The gzip link: sent to a child before/after compressing, received
    // from the parent compressed/after inflating.
    uint64_t sentOriginal = 0, sentCompressed = 0, receivedOriginal = 0, receivedCompressed = 0;
    bool cacheOpen = false;
    uint64_t cacheEntries = 0, cacheBytes = 0, cacheLimit = 0;
    uint64_t activeConnections = 0, idleConnections = 0, tunnels = 0;
    uint64_t heartbeats = 0;
    uint64_t configuresAccepted = 0, configuresRefused = 0, configuresParentFailed = 0;
    uint64_t accessLogWritten = 0, accessLogDropped = 0;
    // Pages sent ahead: answers a parent pushed or skipped, a child kept,
    // and the browser requests a child held for an announced push, in all
    // and now.
    uint64_t pushSent = 0, pushSkipped = 0, pushStored = 0, pushWaits = 0, pushWaiting = 0;
    bool admitting = false;  // a parent started with -C
    uint64_t admissions[PX_ADMIT_RESULTS] = {};
    uint64_t latency[PxLatency::BOUNDS + 1] = {};
    uint64_t latencySumMicros = 0;
};

// The Content-Type of the text.
inline constexpr const char *PX_METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

void PxReadLatency(const PxLatency &latency, PxMetricsFigures *figures);
std::string PxMetricsText(const PxMetricsFigures &figures);
// When this process started, in seconds since 1970 (taken at its start).
double PxProcessStartSeconds();
