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

// What the worker does after a reaction has run.
enum class WorkerStep { GO_ON, END };

// One member of the worker's wait set. `object` is asked before every wait,
// so that objects which handlers create or drop take effect at the next
// one; null leaves the member out this time. `react` runs on the worker when
// the object is signalled; END ends the worker, which then releases its
// resources.
struct WaitSource {
    OsHandle (*object)();
    WorkerStep (*react)();
};

enum : uint32_t { MAX_WAIT_SOURCES = 8 };

// Filled once by the library's start, before the worker runs: the members in
// priority order (when several are signalled at once the earliest is
// served), and what releases the worker's resources when it ends. The
// subsystems own their members; the worker knows none of them.
void SetWaitSources(const WaitSource *sources, uint32_t count, void (*releaseResources)());

// The queue's own member: a wake-up serves the queue.
extern const WaitSource JOB_QUEUE_WAIT_SOURCE;

// The wait set as the worker builds it before every wait, in priority
// order. Answers the number of members.
uint32_t BuildWaitSet(OsHandle set[MAX_WAIT_SOURCES]);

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
