// Idle cost: an initialised library with a running proxy and the monitor
// on, left alone. Counts the worker thread's wake-ups (the kernel's count of
// its voluntary context switches), the CPU time it and the host used, and
// the resident memory the library added.
#include "pairs.h"

#ifdef _WIN32

namespace pairs {
void IdleCost(const Options &, std::vector<Row> *rows)
{
    rows->push_back(Unmeasured("6 idle", "measured on Linux only: it reads /proc", false));
}
}  // namespace pairs

#else

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "api/exports.h"
#include "jobs/worker.h"
#include "raw.h"

namespace pairs {
namespace {

// One "Key: value" number of a /proc status file.
long StatusValue(const std::string &path, const std::string &key)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Nanoseconds the thread ran (the first field of its schedstat).
double RunNs(const std::string &task)
{
    std::ifstream in(task + "/schedstat");
    double ns = -1;
    in >> ns;
    return ns;
}

double ProcessCpuMs()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Voluntary switches of the process's threads but `skipA` and `skipB`.
long OtherThreadsSwitches(long skipA, long skipB)
{
    long sum = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        long tid = std::stol(entry.path().filename().string());
        if (tid == skipA || tid == skipB) continue;
        long n = StatusValue(entry.path().string() + "/status", "voluntary_ctxt_switches");
        if (n > 0) sum += n;
    }
    return sum;
}

void WorkerTid(void *argument) { *static_cast<long *>(argument) = syscall(SYS_gettid); }

long Heartbeats(uint16_t port)
{
    std::string status = RawFetch(port, "GET http://127.0.0.1/status HTTP/1.1\r\n\r\n");
    size_t at = status.find("\nheartbeats=");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 12));
}

Row Figure(const std::string &pair, const std::string &unit, double value, double floor, const std::string &target,
           int met, const std::string &note)
{
    Row r;
    r.pair = pair;
    r.unit = unit;
    r.median = value;
    r.floorMedian = floor;
    r.target = target;
    r.met = met;
    r.note = note;
    return r;
}

}  // namespace

void IdleCost(const Options &o, std::vector<Row> *rows)
{
    const char *pair = "6 idle";
    // The full run keeps the monitor's default interval; the short ones
    // shorten it so that heartbeats still fall inside the window.
    const int seconds = o.smoke ? 3 : o.quick ? 15 : 60;
    const int interval = o.smoke ? 1 : o.quick ? 5 : 30;
    const long rssBefore = StatusValue("/proc/self/status", "VmRSS");
    std::string dir = NewWorkDir(o, "idle");
    uint16_t port = UnusedPort(6);
    if (dir.empty() || port == 0) return rows->push_back(Unmeasured(pair, "no directory or port", true));
    if (!StartLibrary()) return rows->push_back(Unmeasured(pair, "PXInitialize failed", true));
    long tid = 0;
    bool ok = PXStartupSync("", o.pxproxy.c_str(), dir.c_str(), &port) == PXR_OK &&
              PXMonitorConfig(Completed, 0, 0, interval, -1, 0) == PXR_OK && AwaitResult() == PXR_OK &&
              PXMonitorStart(Completed, [](int32_t, int32_t) RAZOVA_CALL {}) == PXR_OK && AwaitResult() == PXR_OK &&
              RunOnWorker(WorkerTid, &tid, 60000) && tid > 0;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    // Settled: the visit's own wake-up is behind us.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long rssStarted = StatusValue("/proc/self/status", "VmRSS");
    const long switches0 = StatusValue(task + "/status", "voluntary_ctxt_switches");
    const long forced0 = StatusValue(task + "/status", "nonvoluntary_ctxt_switches");
    const long self = syscall(SYS_gettid);
    const long others0 = OtherThreadsSwitches(tid, self);
    const uint32_t idle0 = g_workerIdleWakes;
    const long beats0 = Heartbeats(port);
    const double run0 = RunNs(task), cpu0 = ProcessCpuMs();
    if (ok) std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long switches = StatusValue(task + "/status", "voluntary_ctxt_switches") - switches0;
    const long forced = StatusValue(task + "/status", "nonvoluntary_ctxt_switches") - forced0;
    const long others = OtherThreadsSwitches(tid, self) - others0;
    const double workerMs = (RunNs(task) - run0) / 1e6, processMs = ProcessCpuMs() - cpu0;
    const long idle = static_cast<long>(g_workerIdleWakes - idle0);
    const long beats = Heartbeats(port) - beats0;
    const long rssAfter = StatusValue("/proc/self/status", "VmRSS");
    PXShutdown(Completed);
    AwaitResult();
    StopLibrary();
    if (!ok || switches0 < 0 || beats0 < 0 || beats < 0)
        return rows->push_back(Unmeasured(pair, "the library, the proxy or /proc did not answer", true));

    // Each heartbeat blocks twice: the tick's wake and the wait for the
    // proxy's answer. Anything beyond the idle timeouts and that is unnamed.
    const long named = idle + 2 * beats;
    const std::string window = std::to_string(seconds) + " s";
    char note[200];
    std::snprintf(note, sizeof note,
                  "%ld idle timeouts (5 s), %ld heartbeats (every %d s), %ld forced switches; floor: 2 per heartbeat + "
                  "1 per idle timeout",
                  idle, beats, interval, forced);
    rows->push_back(Figure(std::string(pair) + " worker wake-ups in " + window, "count", static_cast<double>(switches),
                           static_cast<double>(named), "none unnamed", switches <= named ? 1 : 0, note));
    // The watcher of the worker's waits wakes for the members the kernel
    // signals: here the monitor's tick, once per heartbeat.
    rows->push_back(Figure(std::string(pair) + " other threads' wake-ups in " + window, "count",
                           static_cast<double>(others), static_cast<double>(beats), "none unnamed",
                           others <= beats ? 1 : 0, "the library's threads but the worker; floor: 1 per heartbeat"));
    std::snprintf(note, sizeof note, "the worker thread %.2f ms of it", workerMs);
    rows->push_back(Figure(std::string(pair) + " host CPU in " + window, "ms", processMs, -1, "-", -1, note));
    const double addedMB = (rssAfter - rssBefore) / 1024.0;
    std::snprintf(note, sizeof note, "RSS %ld kB before PXInitialize, %ld kB once started, %ld kB after the wait",
                  rssBefore, rssStarted, rssAfter);
    rows->push_back(Figure(std::string(pair) + " resident memory added", "MB", addedMB, -1, "<= 2 MB",
                           addedMB <= 2.0 ? 1 : 0, note));
}

}  // namespace pairs

#endif
