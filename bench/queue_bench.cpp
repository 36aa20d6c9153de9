// The job queue's operations cost the same whatever the queue's depth: one
// append or one removal under the lock, no walk of the list.
#include <benchmark/benchmark.h>

#include <vector>

#include "jobs/job.h"

namespace {

void BM_EnqueueDequeueAtDepth(benchmark::State &state)
{
    bool existed = false;
    g_state.queue.jobQueueMutex = OsCreateMutex(false, "JobQueueMutex", &existed);
    g_state.queue.jobSemaphore = OsCreateSemaphore(0, 100);
    std::vector<Job *> backlog;
    for (int64_t i = 0; i < state.range(0); ++i) {
        backlog.push_back(AllocateJob(JobType::PXSHUTDOWN));
        EnqueueJob(backlog.back());
    }
    Job *job = AllocateJob(JobType::PXSHUTDOWN);
    for (auto _ : state) {
        EnqueueJob(job);
        Job *out = nullptr;
        DequeueJob(&out);  // takes the oldest: the depth stays as it was
        benchmark::DoNotOptimize(out);
        // Keep the backlog's order: what came out goes to the tail again.
        job = out;
    }
    Job *left = nullptr;
    while (DequeueJob(&left)) ReleaseJob(left);
    ReleaseJob(job);
    CloseJobQueueHandles();
}
BENCHMARK(BM_EnqueueDequeueAtDepth)->Arg(0)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
