// The job handlers of the worker's dispatch table. Each subsystem defines
// its own; its timers and events reach the worker as wait sources
// (jobs/worker.h).
#pragma once

#include <cstdint>

#include "core/state.h"

struct Job;

// Job handlers (one per job type). Each ends its job: an asynchronous job by
// calling its callback (if any) and releasing it, a synchronous one by
// storing its answers in the job and completing it (CompleteSyncJob).
void ProcessPXStartup(Job *job);
void ProcessPXStartupSync(Job *job);
void ProcessPXInitSync(Job *job);
void ProcessPXSetScreenName(Job *job);
void ProcessPXSetHost(Job *job);
void ProcessSetHostNoFirewall(Job *job);
void ProcessPXSetCompression(Job *job);
void ProcessPXSetClientIP(Job *job);
void ProcessPXShutdown(Job *job);
void ProcessPXCacheClear(Job *job);
void ProcessPXGetMaxCacheSize(Job *job);
void ProcessPXGetCacheSize(Job *job);
void ProcessPXGetDefaultCacheSize(Job *job);
void ProcessPXSetCacheSize(Job *job);
void ProcessPXConfigureStatCollectionType(Job *job);
void ProcessPXConfigureStats(Job *job);
void ProcessPXSetStatDumpFreq(Job *job);
void ProcessPXGetStatDumpFreq(Job *job);
void ProcessPXGetStatsBuffer(Job *job);
void ProcessPXGetPeriodicStatsUpdate(Job *job);
void ProcessPXMonitorConfig(Job *job);
void ProcessPXMonitorStart(Job *job);
void ProcessPXMonitorShutdown(Job *job);
void ProcessPXSetSessionProxyInfo(Job *job);
void ProcessPXProcessAtom(Job *job);
