// Restart: a monitored proxy killed with SIGKILL, until its control port
// takes a connection again; against a minimal supervisor loop of our own
// and, where installed, s6-supervise (with readiness notification) and
// supervisord running the same proxy with the same command line.
#include "pairs.h"

#ifdef _WIN32

namespace pairs {
void Restart(const Options &, std::vector<Row> *rows)
{
    rows->push_back(Unmeasured("4 restart", "measured on Linux only: it kills with SIGKILL", false));
}
}  // namespace pairs

#else

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/exports.h"
#include "contract/exit_event.h"
#include "core/state.h"
#include "jobs/worker.h"
#include "proxy/launch.h"
#include "raw.h"

extern char **environ;

namespace pairs {
namespace {

const uint32_t VISIT_WAIT_MS = 60000;

// Counts the restarts the monitor reports.
struct Restarts {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
} g_restarts;

void RAZOVA_CALL MonitorEvent(int32_t kind, int32_t code)
{
    if (kind != 0 || code != PXM_PROXY_RESTARTED) return;
    std::lock_guard<std::mutex> guard(g_restarts.lock);
    ++g_restarts.count;
    g_restarts.changed.notify_all();
}

bool AwaitCount(std::mutex &lock, std::condition_variable &changed, const int &count, int atLeast)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return count >= atLeast; });
}

struct Snapshot {
    uint32_t pid = 0;
    std::string line;
};

void ReadProxy(void *argument)
{
    Snapshot *s = static_cast<Snapshot *>(argument);
    s->pid = Worker().proxyProcessId;
    static char line[PROXY_COMMAND_LINE_SIZE];
    if (BuildProxyCommandLine(line, sizeof line)) s->line = line;
}

// Kills pid and times until port takes a connection again, once the old
// process has ended (so that the connection cannot be its). -1: the kill
// or the end failed; -2: no connection within 10 s.
double KillAndTime(uint32_t pid, uint16_t port)
{
    OsHandle old = OsOpenProcess(pid);
    if (!old) return -1;
    double t0 = NowUs();
    bool ended = kill(static_cast<pid_t>(pid), SIGKILL) == 0 && OsWaitForSingleObject(old, 5000) == OS_WAIT_OBJECT_0;
    OsCloseHandle(old);
    if (!ended) return -1;
    while (!RawConnect(port)) {
        if (NowUs() - t0 > 10e6) return -2;
        usleep(50);
    }
    return NowUs() - t0;
}

bool ExitEventExists(pid_t pid)
{
    char name[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(static_cast<uint32_t>(pid), name);
    OsHandle e = OsOpenEvent(OS_EVENT_MODIFY_STATE, name);
    OsCloseHandle(e);
    return e != nullptr;
}

// Starts args[0] in dir (null: ours); a quiet one writes its output to
// /dev/null, since the peers report each restart on their own.
bool Spawn(const std::vector<std::string> &args, const char *dir, pid_t *pid, bool quiet = false)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

// The least a supervisor does: start, wait until ready by the library's
// rule (the proxy's exit event exists), wait for the end, start again.
struct MiniSupervisor {
    std::vector<std::string> argv;
    std::string dir;
    std::atomic<bool> stop{false};
    std::atomic<pid_t> child{0};
    std::mutex lock;
    std::condition_variable changed;
    int ready = 0;
    bool failed = false;
    std::thread thread;

    void Run()
    {
        while (!stop) {
            pid_t pid = 0;
            if (!Spawn(argv, dir.c_str(), &pid)) {
                std::lock_guard<std::mutex> guard(lock);
                failed = true;
                changed.notify_all();
                return;
            }
            child = pid;
            siginfo_t info;
            for (;;) {
                if (ExitEventExists(pid)) break;
                info.si_pid = 0;
                if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid)
                    break;
                usleep(1000);
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                ++ready;
                changed.notify_all();
            }
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        }
    }
};

void AddRestartRows(std::vector<Row> *rows, const Summary &ours, const Summary &floor, const Summary &s6,
                    const Summary &supervisord, const std::string &s6Why, const std::string &supervisordWhy, int cycles)
{
    AddLatencyRows(rows, "4 restart, SIGKILL to connect", "ms", ours, floor, 1.5, 0);
    rows->back().note += "; " + std::to_string(cycles) + " cycles; floor: minimal posix_spawn/waitid loop";
    auto peer = [&](const char *name, const Summary &s, const std::string &why) {
        if (s.count == 0) return rows->push_back(Unmeasured(std::string("4 restart under ") + name, why, false));
        Row r;
        r.pair = std::string("4 restart under ") + name;
        r.unit = "ms";
        r.median = s.median;
        r.p99 = s.p99;
        r.floorMedian = floor.median;
        r.ratio = s.median / floor.median;
        r.target = "ours faster";
        r.met = ours.median < s.median ? 1 : 0;
        r.note = "the peer's own figures; ratio against the same floor";
        rows->push_back(r);
    };
    peer("s6-supervise, readiness", s6, s6Why);
    peer("supervisord", supervisord, supervisordWhy);
}

std::string Why(const char *side, int cycle, double us)
{
    const char *what = us == -1   ? "the kill failed"
                       : us == -2 ? "no connection within 10 s"
                                  : "not ready again within 10 s";
    return std::string(side) + ", cycle " + std::to_string(cycle + 1) + ": " + what;
}

std::vector<std::string> ArgvOf(const std::string &exe, const std::string &line)
{
    std::vector<std::string> argv = {exe};
    for (const std::string &a : OsSplitCommandLine(line.c_str())) argv.push_back(a);
    return argv;
}

bool WriteText(const std::string &path, const std::string &text, bool executable)
{
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return !executable || chmod(path.c_str(), 0755) == 0;
}

std::string ShellQuote(const std::string &text)
{
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

uint32_t ReadPid(const std::string &path)
{
    std::ifstream in(path);
    uint32_t pid = 0;
    in >> pid;
    return in ? pid : 0;
}

// A peer supervisor: `start` launches it; the service's run script writes
// its pid into pidFile before it becomes the proxy. Each cycle waits 1.1 s
// after the proxy came up, since s6-supervise holds back a restart that
// would come less than a second after the previous start.
Summary TimePeer(const std::vector<std::string> &start, const std::string &pidFile, uint16_t port, int cycles,
                 std::string *why)
{
    pid_t supervisor = 0;
    if (!Spawn(start, nullptr, &supervisor, true)) {
        *why = "could not start " + start[0];
        return {-1, -1, 0};
    }
    std::vector<double> samples;
    uint32_t last = 0;
    for (int c = 0; c <= cycles; ++c) {
        double t0 = NowUs();
        uint32_t pid = 0;
        while ((pid = ReadPid(pidFile)) == 0 || pid == last || !RawConnect(port)) {
            if (NowUs() - t0 > 10e6) break;
            usleep(1000);
        }
        if (pid == 0 || pid == last) {
            *why = "the proxy did not come up under " + start[0];
            break;
        }
        if (c == cycles) break;
        usleep(1100 * 1000);
        double us = KillAndTime(pid, port);
        if (us < 0) {
            *why = "a restart did not come within 10 s";
            break;
        }
        samples.push_back(us / 1000);
        last = pid;
    }
    // Held before the supervisor goes, so that a proxy it leaves behind is
    // ended by its handle, never by a number another process may have now.
    const uint32_t current = ReadPid(pidFile);
    OsHandle left = current ? OsOpenProcess(current) : nullptr;
    kill(supervisor, SIGTERM);
    int status = 0;
    waitpid(supervisor, &status, 0);
    if (left && OsWaitForSingleObject(left, 2000) == OS_WAIT_TIMEOUT) OsTerminateProcess(left);
    OsCloseHandle(left);
    if (static_cast<int>(samples.size()) != cycles) return {-1, -1, 0};
    return Summarise(samples);
}

}  // namespace

void Restart(const Options &o, std::vector<Row> *rows)
{
    const char *pair = "4 restart, SIGKILL to connect";
    const int cycles = o.cycles(50, 3);
    std::string dir = NewWorkDir(o, "restart");
    uint16_t port = UnusedPort(4);
    if (dir.empty() || port == 0) return rows->push_back(Unmeasured(pair, "no directory or port", true));

    // Ours: the library's monitor, with room for every cycle's restart.
    if (!StartLibrary()) return rows->push_back(Unmeasured(pair, "PXInitialize failed", true));
    Snapshot proxy;
    std::string why;
    int rc = PXStartupSync("", o.pxproxy.c_str(), dir.c_str(), &port);
    if (rc != PXR_OK) why = "PXStartupSync answered " + std::to_string(rc);
    else if (PXMonitorConfig(Completed, 100000, 0, 3600, 0, 0) != PXR_OK || AwaitResult() != PXR_OK ||
             PXMonitorStart(Completed, MonitorEvent) != PXR_OK || AwaitResult() != PXR_OK)
        why = "the monitor did not come on";
    else if (!RunOnWorker(ReadProxy, &proxy, VISIT_WAIT_MS) || proxy.line.empty())
        why = "the proxy's command line could not be had";
    bool ok = why.empty();
    const std::string line = proxy.line;
    std::vector<double> ours;
    for (int c = 0; c < cycles && ok; ++c) {
        int before = 0;
        {
            std::lock_guard<std::mutex> guard(g_restarts.lock);
            before = g_restarts.count;
        }
        double us = KillAndTime(proxy.pid, port);
        ok = us >= 0 && AwaitCount(g_restarts.lock, g_restarts.changed, g_restarts.count, before + 1) &&
             RunOnWorker(ReadProxy, &proxy, VISIT_WAIT_MS);
        if (!ok) why = Why("the library", c, us);
        ours.push_back(us / 1000);
    }
    PXShutdown(Completed);
    AwaitResult();
    StopLibrary();
    if (!ok) return rows->push_back(Unmeasured(pair, why, true));

    // The floor: the same proxy, command line, directory and port.
    MiniSupervisor mini;
    mini.argv = ArgvOf(o.pxproxy, line);
    mini.dir = dir;
    mini.thread = std::thread([&] { mini.Run(); });
    std::vector<double> floor;
    ok = AwaitCount(mini.lock, mini.changed, mini.ready, 1);
    why = "the minimal loop's first proxy did not come up";
    for (int c = 0; c < cycles && ok; ++c) {
        double us = KillAndTime(static_cast<uint32_t>(mini.child.load()), port);
        ok = us >= 0 && AwaitCount(mini.lock, mini.changed, mini.ready, c + 2);
        if (!ok) why = Why("the minimal loop", c, us);
        floor.push_back(us / 1000);
    }
    mini.stop = true;
    if (pid_t last = mini.child) kill(last, SIGKILL);
    mini.thread.join();
    if (mini.failed) why = "the minimal loop could not start the proxy";
    if (!ok || mini.failed) return rows->push_back(Unmeasured(pair, why, true));

    // The peers, each with a run script that records its pid and becomes
    // the proxy.
    const int peerCycles = o.cycles(50, 1);
    std::string proxyCommand = "exec " + ShellQuote(o.pxproxy);
    for (size_t i = 1; i < mini.argv.size(); ++i) {
        proxyCommand += ' ';
        proxyCommand += ShellQuote(mini.argv[i]);
    }
    Summary s6 = {-1, -1, 0}, supervisord = {-1, -1, 0};
    std::string s6Why = "s6 is not installed", supervisordWhy = "supervisor is not installed";
    if (!o.s6Dir.empty()) {
        std::string service = NewWorkDir(o, "s6-service");
        std::string pidFile = service + "/pid";
        // Readiness: s6-notifyoncheck reports the service ready once its
        // check, a connect to the control port, succeeds. It must run in the
        // service directory (it finds ./data/check and its s6-supervise
        // from there), so a shell takes the proxy into its own directory.
        std::string check = service + "/data";
        char exe[1024] = "";
        std::error_code error;
        std::filesystem::create_directories(check, error);
        const std::string proxyInDir = "cd " + ShellQuote(dir) + " && " + proxyCommand;
        bool written =
            !error && OsGetExecutablePath(exe, sizeof exe) &&
            WriteText(check + "/check",
                      "#!/bin/sh\nexec " + ShellQuote(exe) + " --probe " + std::to_string(port) + "\n", true) &&
            WriteText(service + "/notification-fd", "3\n", false) &&
            WriteText(service + "/run",
                      "#!/bin/sh\necho $$ > " + ShellQuote(pidFile) + "\nexec " +
                          ShellQuote(o.s6Dir + "/s6-notifyoncheck") + " -w 10 -n 0 /bin/sh -c " +
                          ShellQuote(proxyInDir) + "\n",
                      true);
        s6Why.clear();
        if (written) s6 = TimePeer({o.s6Dir + "/s6-supervise", service}, pidFile, port, peerCycles, &s6Why);
        else s6Why = "could not write the service directory";
    }
    if (!o.supervisord.empty()) {
        std::string conf = NewWorkDir(o, "supervisord");
        std::string pidFile = conf + "/pid";
        std::string run = conf + "/run";
        bool written =
            WriteText(run, "#!/bin/sh\necho $$ > " + ShellQuote(pidFile) + "\n" + proxyCommand + "\n", true) &&
            WriteText(conf + "/supervisord.conf",
                      "[supervisord]\nnodaemon=true\nlogfile=" + conf + "/supervisord.log\npidfile=" + conf +
                          "/supervisord.pid\nchildlogdir=" + conf + "\n\n[program:pxproxy]\ncommand=" + run +
                          "\ndirectory=" + dir + "\nautorestart=true\nstartsecs=0\nstartretries=100000\n",
                      false);
        supervisordWhy.clear();
        if (written)
            supervisord =
                TimePeer({o.supervisord, "-c", conf + "/supervisord.conf"}, pidFile, port, peerCycles, &supervisordWhy);
        else supervisordWhy = "could not write its configuration";
    }
    AddRestartRows(rows, Summarise(ours), Summarise(floor), s6, supervisord, s6Why, supervisordWhy, cycles);
}

}  // namespace pairs

#endif
