// The cache jobs' helpers: finding a running proxy by its executable's name
// and clearing "cache.db" while no proxy holds it.
#pragma once

#include <cstdint>

#include "jobs/worker.h"

// The cache sizes the host may set.
const int32_t MIN_SET_CACHE_MB = 32;
const int32_t MAX_SET_CACHE_MB = 1024;

// The proxy executable's file name as the process list shows it, into
// name[OS_PATH_BUFFER]; false without one.
bool GetProxyExeName(char *name);
// True when a process of the proxy's executable runs: its file name equal
// to the proxy's (ignoring case on Windows), on POSIX among the calling
// user's processes only.
bool IsProxyExeRunning();
// Writes zeros over the head of "cache.db" in `directory`: 0 when that was
// done or there is no such file, 1 on failure (the file held by another
// process among them).
int32_t WipeCacheFile(const char *directory);

// WipeCacheFile writes 2 * (the file's size in MB / 100) + 2 blocks of
// zeros of this size from the start: 1 MiB below 100 MB, 2 MiB below 200.
enum : uint32_t { WIPE_BLOCK_BYTES = 524288 };

// Puts a PXCLEARCACHE job without callback into the queue.
void QueueClearCacheJob();
// The clear-cache requests of other instances, in the primary instance's
// wait set only: the event is reset, then QueueClearCacheJob.
extern const WaitSource CLEAR_CACHE_WAIT_SOURCE;
