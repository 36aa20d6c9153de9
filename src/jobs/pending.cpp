// Handlers and worker actions whose subsystems are not built yet. Each
// placeholder ends its job with PXR_FAILED, by the job's kind, so that no
// caller waits in vain; a subsystem that lands removes its lines here.
#include "jobs/handlers.h"
#include "jobs/job.h"

void ProcessPXMonitorConfig(Job *job) { FailJob(job); }
void ProcessPXMonitorStart(Job *job) { FailJob(job); }
void ProcessPXMonitorShutdown(Job *job) { FailJob(job); }

int32_t HandleMonitorTick() { return 1; }
int32_t HandleProxyExit() { return 1; }
