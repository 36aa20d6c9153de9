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
void ProcessPXSetSessionProxyInfo(Job *job) { FailJob(job); }
void ProcessPXProcessAtom(Job *job) { FailJob(job); }
