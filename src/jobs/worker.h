// The worker thread: waits on the queue, the timers, clear-cache requests
// and the proxy, and serves what is signalled first: the other members one
// thing per wake, the queue every job queued (re-checking the members
// ahead of it between jobs).
#pragma once

#include <atomic>
#include <cstdint>

#include "jobs/job.h"

uint32_t WorkerMain(void *unused);
bool ProcessQueue();

// The wait set as the worker builds it before every wait, in priority
// order. Answers the number of members (4 to 7).
uint32_t BuildWaitSet(OsHandle set[7]);

// How long the worker waits before it looks at the queue anyway (5000 ms);
// tests may shorten it.
extern std::atomic<uint32_t> g_workerIdleWaitMs;
// Test hook: how often that wait has run out in this process.
extern std::atomic<uint32_t> g_workerIdleWakes;
// Test hook: how often the worker has started serving the queue (once per
// wake for it, however many jobs it then serves).
extern std::atomic<uint32_t> g_workerJobWakes;

// Test hook, not used by the product: runs visit(argument) on the worker
// thread between two of its waits and returns once it has run. False when
// it did not run within timeoutMs (no worker, or the worker is busy); the
// request is withdrawn then. A visit that blocks parks the worker.
bool RunOnWorker(void (*visit)(void *argument), void *argument, uint32_t timeoutMs);

struct DispatchEntry {
    const char *logText;
    void (*handler)(Job *job);
};
// The dispatch entry of a job type; null for types without a handler.
const DispatchEntry *DispatchEntryOf(int32_t type);
