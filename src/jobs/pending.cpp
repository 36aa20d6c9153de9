// Handlers and worker actions whose subsystems are not built yet. Each
// placeholder ends its job with PXR_FAILED, by the job's kind, so that no
// caller waits in vain; a subsystem that lands removes its lines here.
#include "jobs/handlers.h"
#include "jobs/job.h"

void ProcessPXSetScreenName(Job *job) { FailJob(job); }
void ProcessPXSetHost(Job *job) { FailJob(job); }
void ProcessSetHostNoFirewall(Job *job) { FailJob(job); }
void ProcessPXSetCompression(Job *job) { FailJob(job); }
void ProcessPXSetClientIP(Job *job) { FailJob(job); }
void ProcessPXCacheClear(Job *job) { FailJob(job); }
void ProcessPXGetMaxCacheSize(Job *job) { FailJob(job); }
void ProcessPXGetCacheSize(Job *job) { FailJob(job); }
void ProcessPXGetDefaultCacheSize(Job *job) { FailJob(job); }
void ProcessPXSetCacheSize(Job *job) { FailJob(job); }
void ProcessPXConfigureStatCollectionType(Job *job) { FailJob(job); }
void ProcessPXConfigureStats(Job *job) { FailJob(job); }
void ProcessPXSetStatDumpFreq(Job *job) { FailJob(job); }
void ProcessPXGetStatDumpFreq(Job *job) { FailJob(job); }
void ProcessPXGetStatsBuffer(Job *job) { FailJob(job); }
void ProcessPXGetPeriodicStatsUpdate(Job *job) { FailJob(job); }
void ProcessPXSetSessionProxyInfo(Job *job) { FailJob(job); }
void ProcessPXProcessAtom(Job *job) { FailJob(job); }

void DispatchPeriodicStats() {}
void QueueClearCacheJob() {}
