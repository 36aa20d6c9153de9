// pxhost demo: a short scripted real session in a temporary directory that
// shows every part of the library at work, step by step.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "host.h"

namespace pxhost {

namespace {

namespace fs = std::filesystem;

// Printed on standard output when help is asked for, and handed to UsageError with the reason when
// an argument is refused.
const char DEMO_USAGE[] = "usage: pxhost demo [--port N] [--library PATH] [--proxy PATH]\n"
                          "  A short real session in a temporary directory: start the proxy (first\n"
                          "  control port N, default 11523), settings read back from the proxy, the\n"
                          "  proxy killed and restarted by the monitor, a cache-size change, traffic\n"
                          "  and statistics, a second (non-primary) host clearing the cache through\n"
                          "  this one, shutdown. Each step is marked done or FAILED with its time;\n"
                          "  colours only on a terminal, without NO_COLOR and with TERM not dumb.\n"
                          "  When its reader goes away (pxhost demo | head) it shuts down, removes its\n"
                          "  directory and exits 1.\n"
                          "  Unless given, pxproxy is looked for beside pxhost and the library by its\n"
                          "  usual name, beside pxhost or in the library folder of its installation.\n"
                          "exit codes: 0 every step done; 1 a step failed; 2 bad command line;\n"
                          "  3 the library could not be loaded.\n";

// The default wait for one asynchronous answer, for the monitor's restart event and for a new
// proxy to appear. Calls that may take longer pass their own time.
const uint32_t WAIT_MS = 30000;
const uint32_t LOOPBACK_TEXT_ADDRESS = 0x7F000001;  // 127.0.0.1 in host byte order
const char DEMO_COOKIE[] = "demo-cookie";           // the proxy shows it by its length only

// A parent proxy on a loopback port of its own: every request gets a small
// answer that the proxy may keep for a minute.
struct DemoParent {
    // The invalid value tells the destructor that there is no socket to close, as when the step
    // that calls Start was never reached.
    OsSocket listener = OS_INVALID_SOCKET;
    uint16_t port = 0;
    // Set by the destructor on the owner's thread and read by Serve on its own, hence atomic.
    std::atomic<bool> quit{false};
    // Counts complete requests that were answered, not connections. Serve adds to it while the
    // traffic step reads it from another thread.
    std::atomic<int> served{0};
    std::thread thread;

    // Binding to port 0 lets the system pick a free port, which is then read back, so the demo
    // cannot clash with a server already running. A failure midway closes nothing here: the
    // destructor deals with whatever was opened or started.
    bool Start()
    {
        listener = OsTcpSocket();
        if (listener == OS_INVALID_SOCKET || !OsBind(listener, OsParseIPv4("127.0.0.1"), 0) || !OsListen(listener, 16))
            return false;
        port = OsSocketPort(listener);
        thread = std::thread([this] { Serve(); });
        return port != 0;
    }

    // Runs on the parent's own thread and handles one connection at a time, with one request on
    // each.
    void Serve()
    {
        while (!quit) {
            // The wait is cut to 100 ms so that an idle thread looks at quit about ten times a
            // second. A plain blocking accept would leave the destructor's join waiting for a
            // connection that may never come.
            if (OsWaitReadable(listener, 100) != 1) continue;
            OsSocket s = OsAccept(listener);
            if (s == OS_INVALID_SOCKET) continue;
            std::string request;
            char buffer[2048];
            // A probe of the parent connects and closes without a request.
            while (request.find("\r\n\r\n") == std::string::npos && OsWaitReadable(s, 2000) == 1) {
                // A request may arrive in pieces, so the text grows until the blank line that ends
                // the headers. Two seconds of silence, a close or an error ends the reading as
                // well.
                int n = OsRecv(s, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Without the blank line the connection was a probe or broke off. It is closed with no
            // answer and not counted, which keeps the number shown by the traffic step to real
            // requests.
            if (request.find("\r\n\r\n") != std::string::npos) {
                const char answer[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=60\r\n"
                                      "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n";
                // The size of the array includes the terminating zero, which must not go out: the
                // body is the 6 bytes of hello and its newline, as Content-Length says.
                OsSend(s, answer, static_cast<int>(sizeof answer - 1));
                ++served;
            }
            OsCloseSocket(s);
        }
    }

    ~DemoParent()
    {
        // The order matters: quit lets Serve leave its loop, the join waits until it has, and only
        // then is the listener closed, so the thread never waits on a closed socket. The thread is
        // not joinable if Start failed early or never ran.
        quit = true;
        if (thread.joinable()) thread.join();
        if (listener != OS_INVALID_SOCKET) OsCloseSocket(listener);
    }
};

// A plain GET through the proxy; the whole answer, empty on failure.
std::string GetThroughProxy(uint16_t port, const std::string &url)
{
    OsSocket s = OsTcpSocket();
    if (s == OS_INVALID_SOCKET) return "";
    std::string answer;
    // The request line holds the whole URL, the form a client uses towards a proxy. Connection:
    // close lets the read loop take the closing of the connection as the end of the answer, with
    // no need to parse a length.
    std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (OsConnect(s, OsParseIPv4("127.0.0.1"), port) &&
        OsSend(s, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        char buffer[4096];
        // Ten seconds of silence also end the loop. What has arrived by then is returned, so
        // callers look for the text they need and do not take a non-empty answer for a complete
        // one.
        while (OsWaitReadable(s, 10000) == 1) {
            int n = OsRecv(s, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    OsCloseSocket(s);
    return answer;
}

// Lets a step name its reason and leave in one statement, as in return Fail(why, ...).
bool Fail(std::string *why, const std::string &text)
{
    *why = text;
    return false;
}

// Times are in units of 100 ns, so a difference of 25,000,000 gives 2.5 s. The values are
// unsigned: a later time passed first would wrap to a huge number.
double Seconds(uint64_t from, uint64_t to) { return static_cast<double>(to - from) / 1e7; }

// Runs the steps, numbers them and keeps the tally that decides the exit code. The counters and
// flags belong to the thread that calls Step; callbacks from the library go through Note alone,
// which touches none of them.
struct Demo {
    bool colour = false;
    uint64_t begin = 0;
    int steps = 0;
    int failed = 0;
    int skipped = 0;
    bool stopped = false;     // a step the others need failed
    bool outputGone = false;  // pxhost demo | head: its reader went away
    // Guards the output, so a callback's note cannot split another line. It is held for one print
    // at a time and never while a step's body runs: the body calls Note itself, and locking this
    // mutex twice on one thread would hang.
    std::mutex lock;

    void Note(const std::string &text)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::printf("      %s\n", text.c_str());
        // Flushing each line shows progress at once even through a pipe, and makes a failed write
        // visible to the ferror test in Step.
        std::fflush(stdout);
    }

    // Runs one step: its notes, then its mark. `needed`: later steps cannot
    // run without it.
    // `always`: runs even when standard output's reader went away (the
    // shutdown, so that a closed pipe still leaves nothing running).
    void Step(const char *title, const std::function<bool(std::string *why)> &body, bool needed = false,
              bool always = false)
    {
        // Skipped steps are counted too, so a step keeps its number whatever happened before it.
        ++steps;
        {
            std::lock_guard<std::mutex> hold(lock);
            std::printf("[%2d] %s\n", steps, title);
            std::fflush(stdout);
        }
        if (std::ferror(stdout)) outputGone = true;
        // A failed step that the others need skips everything after it, even a step marked always.
        // The clean-up at the end of RunDemo then uninitialises the library.
        if (stopped || (outputGone && !always)) {
            ++skipped;
            Mark(false, "skipped", 0, 0);
            return;
        }
        std::string why;
        uint64_t start = OsGetMonotonicTime();
        bool ok = body(&why);
        uint64_t end = OsGetMonotonicTime();
        if (!ok) {
            ++failed;
            if (needed) stopped = true;
        }
        Mark(ok, why, start, end);
    }

    // An end of 0 stands for a step that never ran: the mark is then just the text in why, without
    // times. Otherwise it is done or FAILED, with the step's duration and the time since the demo
    // began.
    void Mark(bool ok, const std::string &why, uint64_t start, uint64_t end)
    {
        const char *on = colour ? (ok ? "\033[32m" : "\033[31m") : "";
        const char *off = colour ? "\033[0m" : "";
        char times[64];
        std::snprintf(times, sizeof times, "%.3f s, at %.3f s", Seconds(start, end),
                      Seconds(begin, end ? end : OsGetMonotonicTime()));
        std::lock_guard<std::mutex> hold(lock);
        if (ok) std::printf("      %sdone%s (%s)\n", on, off, times);
        else if (!end) std::printf("      %s%s%s\n", on, why.c_str(), off);
        else std::printf("      %sFAILED%s (%s): %s\n", on, off, times, why.c_str());
        std::fflush(stdout);
    }
};

// The library's callbacks take no pointer of the demo's, so they reach the running demo through
// this. RunDemo sets it before any callback is registered.
Demo *g_demo = nullptr;
// Carries the news of a restart from DemoMonitor to the step that killed the proxy.
OsHandle g_restarted = nullptr;

// Notes the event before it signals, so the monitor's line is printed before the waiting step goes
// on with its own.
void RAZOVA_CALL DemoMonitor(int32_t kind, int32_t code)
{
    g_demo->Note("monitor: " + MonitorEventName(code) + " (" + MonitorKindName(kind) + ")");
    if (code == PXM_PROXY_RESTARTED) OsSetEvent(g_restarted);
}

void RAZOVA_CALL DemoStats(int32_t, const char *text, int32_t length)
{
    // The text is taken by its length, not up to a terminating zero. A null text or a length of
    // zero or less gives an empty string, since building one from a null pointer is undefined.
    g_demo->Note("periodic statistics: " + std::string(text ? text : "", text && length > 0 ? length : 0));
}

// Calls one asynchronous export and waits for its answer; false with the
// result named in *why unless it is PXR_OK.
bool Call(const char *name, const std::function<PXResult(PXCompletionCallback)> &call, std::string *why,
          int32_t *value = nullptr, uint32_t waitMs = WAIT_MS)
{
    // Comes before the call, because the answer may arrive before the call itself returns.
    ExpectCompletion();
    Answer a = AwaitCompletion(call(Completion()), waitMs);
    if (!a.answered) return Fail(why, std::string(name) + ": no answer");
    // Handed over before the result is judged, so the caller gets the value even when the answer
    // is a refusal.
    if (value) *value = a.value;
    if (a.result != PXR_OK) return Fail(why, std::string(name) + " answered " + ResultName(a.result));
    g_demo->Note(std::string(name) + ": " + ResultName(a.result));
    return true;
}

// The counterpart of Call for exports that return their result directly. It prints nothing on
// success, so a step that wants a line writes its own note.
bool Sync(const char *name, PXResult r, std::string *why)
{
    if (r == PXR_OK) return true;
    *why = std::string(name) + " answered " + ResultName(r);
    return false;
}

// Reads the status, naming what is missing in *why.
bool Status(uint16_t port, StatusItems *items, std::string *why)
{
    std::string error;
    if (ReadProxyStatus(port, items, &error)) return true;
    *why = "status: " + error;
    return false;
}

// Each expected item, compared with the status; the mismatches in *why.
bool Expect(const StatusItems &items, const std::vector<std::pair<std::string, std::string>> &expected,
            std::string *why)
{
    // Goes through the whole list instead of stopping at the first difference, so one run shows
    // them all, as in "compression is 0, not 1, screen_name is ...".
    std::string wrong;
    for (const auto &e : expected) {
        std::string got = StatusValue(items, e.first);
        if (got != e.second)
            wrong += (wrong.empty() ? "" : ", ") + e.first + " is " + Readable(got) + ", not " + e.second;
    }
    if (wrong.empty()) return true;
    *why = wrong;
    return false;
}

// Polls the status until the proxy's pid is another one (a restart the
// worker makes has no event of its own for a host).
bool WaitForNewProxy(uint16_t port, const std::string &oldPid, StatusItems *items)
{
    // Only the sleeps are counted, 600 of 50 ms, so slow status reads make the whole wait longer
    // than 30 s. A failed read is no error here: between the old proxy and the new one nobody
    // answers. On success items holds the new proxy's status, which the caller goes on to check.
    for (uint32_t waited = 0; waited < WAIT_MS; waited += 50) {
        std::string error;
        if (ReadProxyStatus(port, items, &error) && StatusValue(*items, "pid") != oldPid) return true;
        OsSleep(50);
    }
    return false;
}

// Sets up a directory of its own, runs the steps in order and cleans up whatever they did. The
// steps share port, status and initialised by reference, and later ones build on what earlier ones
// left in the proxy, so their order cannot be changed freely.
int RunDemo(const CommonOptions &options, uint16_t firstPort)
{
    Demo demo;
    g_demo = &demo;
    demo.colour = ColourWanted(1);
    demo.begin = OsGetMonotonicTime();
    // One path serves the whole session: it starts the proxy and is passed on to the second host.
    const std::string proxy = options.proxy.empty() ? DefaultProxyPath() : options.proxy;
    SetTrustedProxy(proxy);

    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    fs::path dirPath = base / ("pxhost-demo-" + std::to_string(OsGetCurrentProcessId()) + "-" +
                               std::to_string(std::random_device{}()));
    // create_directories gives false without an error when the directory exists already, and that
    // counts as a failure too. The whole directory is deleted at the end, so it must be one the
    // demo has made. Nothing has been started yet, so returning here leaves nothing behind.
    if (ec || !fs::create_directories(dirPath, ec) || ec) {
        std::fprintf(stderr, "pxhost: cannot create a directory under %s: %s\n", base.string().c_str(),
                     ec.message().c_str());
        return EXIT_RESULT;
    }
    const std::string dir = dirPath.string();
    std::printf("pxhost demo: session directory %s\n", dir.c_str());

    g_restarted = OsCreateEvent(true, false, nullptr);
    // Declared outside the steps because the proxy uses it from the settings step to the second
    // host's. Its thread ends when RunDemo returns, after the shutdown step.
    DemoParent parent;
    uint16_t port = firstPort;
    // True from a successful PXInitialize until the shutdown step takes over the duty to
    // uninitialise.
    bool initialised = false;
    StatusItems status;

    demo.Step(
        "load the library through the loader, every export by ordinal",
        [&](std::string *why) {
            if (!g_restarted || !InitCompletions(nullptr)) return Fail(why, "no event for the answers");
            if (!LoadLibrary(options.library)) return Fail(why, g_razova.error);
            demo.Note(std::string("28 exports loaded from ") +
                      (options.library.empty() ? RAZOVA_DEFAULT_LIBRARY : options.library.c_str()));
            return true;
        },
        true);

    demo.Step(
        "initialise as the primary instance",
        [&](std::string *why) {
            if (!Sync("PXInitialize", g_razova.PXInitialize(1), why)) {
                *why += " (is another primary host running?)";
                return false;
            }
            // Set before PXIsInitialized is asked, so that a failure of that second call still
            // leads to PXUninitialize at the end.
            initialised = true;
            return Sync("PXIsInitialized", g_razova.PXIsInitialized(), why);
        },
        true);

    demo.Step(
        "settings before the start: monitor, statistics, a small cache",
        [&](std::string *why) {
            int32_t minutes = 0;
            // The && chain stops at the first call that fails, with *why naming it. The statistics
            // asked for are the bits 2, 4 and 8 and then 16 and 32, five in all, and the
            // statistics step later expects exactly five. The 32 MB are checked once the proxy
            // runs.
            bool ok = Call(
                          "PXMonitorConfig (heartbeat every 1 s)",
                          [](PXCompletionCallback cb) { return g_razova.PXMonitorConfig(cb, 5, 60, 1, 2, 2); }, why) &&
                      Call(
                          "PXConfigureStats (ratios)",
                          [](PXCompletionCallback cb) { return g_razova.PXConfigureStats(cb, 1, 2 | 4 | 8); }, why) &&
                      Call(
                          "PXConfigureStats (monitor counts)",
                          [](PXCompletionCallback cb) { return g_razova.PXConfigureStats(cb, 2, 16 | 32); }, why) &&
                      Call(
                          "PXConfigureStatCollectionType 0",
                          [](PXCompletionCallback cb) { return g_razova.PXConfigureStatCollectionType(cb, 0); }, why) &&
                      Call(
                          "PXSetStatDumpFreq 1 min",
                          [](PXCompletionCallback cb) { return g_razova.PXSetStatDumpFreq(cb, 1); }, why) &&
                      Sync("PXGetStatDumpFreqSync", g_razova.PXGetStatDumpFreqSync(&minutes), why) &&
                      Call(
                          "PXGetPeriodicStatsUpdate",
                          [](PXCompletionCallback cb) {
                              return g_razova.PXGetPeriodicStatsUpdate(cb, &DemoStats, 1, 2 | 4 | 8);
                          },
                          why) &&
                      Call(
                          "PXSetCacheSize 32 MB",
                          [&](PXCompletionCallback cb) { return g_razova.PXSetCacheSize(cb, dir.c_str(), 32); }, why);
            if (ok && minutes != 1)
                return Fail(why, "PXGetStatDumpFreqSync gave " + std::to_string(minutes) + " minutes, not 1");
            return ok;
        },
        true);

    demo.Step(
        "start the proxy",
        [&](std::string *why) {
            // The port goes in as the one asked for and is read afterwards as the one in use,
            // which is why every later step takes it from this variable.
            if (!Sync("PXStartupSync", g_razova.PXStartupSync("demo", proxy.c_str(), dir.c_str(), &port), why))
                return false;
            demo.Note("proxy " + proxy + " on control port " + std::to_string(port));
            if (!Status(port, &status, why)) return false;
            demo.Note("proxy pid " + StatusValue(status, "pid") + ", cache " + StatusValue(status, "cache_size_mb") +
                      " MB");
            std::string line;
            uint32_t pid = static_cast<uint32_t>(std::strtoul(StatusValue(status, "pid").c_str(), nullptr, 10));
            if (!ProxyCommandLine(pid, &line)) return Fail(why, "the proxy's command line is out of reach");
            demo.Note("command line: " + line);
            // The proxy's own status proves that the start's first argument and the cache size set
            // before the start both reached it.
            return Expect(status, {{"extra_argument", "demo"}, {"cache_size_mb", "32"}}, why);
        },
        true);

    // The later steps that wait for a restarted proxy depend on this, so a failure here ends the
    // session.
    demo.Step(
        "start the health monitor",
        [&](std::string *why) {
            return Call(
                "PXMonitorStart", [](PXCompletionCallback cb) { return g_razova.PXMonitorStart(cb, &DemoMonitor); },
                why);
        },
        true);

    // Not marked as needed: if it fails, the steps after it still run and give their own results.
    demo.Step("session settings accepted by the proxy, read back from its status", [&](std::string *why) {
        if (!parent.Start()) return Fail(why, "no loopback port for the demo's parent proxy");
        demo.Note("a parent proxy of the demo's own on 127.0.0.1:" + std::to_string(parent.port));
        // Sample bytes, of which the status is checked for the length alone. It counts two
        // characters for a byte, so 12 bytes appear as 24 and 16 bytes as 32.
        const uint8_t id[12] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67};
        const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const uint16_t pp = parent.port;
        // Again one chain that ends at the first refusal. PXSetHost gets 160 s to answer instead
        // of the usual 30.
        bool ok =
            Call(
                "PXSetScreenName demo-user",
                [](PXCompletionCallback cb) { return g_razova.PXSetScreenName(cb, "demo-user"); }, why) &&
            Call(
                "PXSetHost 127.0.0.1",
                [&](PXCompletionCallback cb) { return g_razova.PXSetHost(cb, "127.0.0.1", pp, pp); }, why, nullptr,
                160000) &&
            Call(
                "PXSetHostNoFirewall (the same parent: answered at once)",
                [&](PXCompletionCallback cb) { return g_razova.PXSetHostNoFirewall(cb, "127.0.0.1", pp, pp); }, why) &&
            Call(
                "PXSetCompression 1", [](PXCompletionCallback cb) { return g_razova.PXSetCompression(cb, 1); }, why) &&
            Call(
                "PXSetClientIP 127.0.0.1",
                [](PXCompletionCallback cb) { return g_razova.PXSetClientIP(cb, "127.0.0.1"); }, why) &&
            Call(
                "PXProcessAtom (the client cookie)",
                [](PXCompletionCallback cb) { return g_razova.PXProcessAtom(cb, DEMO_COOKIE); }, why) &&
            Call(
                "PXSetSessionProxyInfo (12-byte id, 16-byte secret)",
                [&](PXCompletionCallback cb) {
                    return g_razova.PXSetSessionProxyInfo(cb, 7, LOOPBACK_TEXT_ADDRESS, pp, pp, pp, 12, id, 16, secret);
                },
                why);
        if (!ok || !Status(port, &status, why)) return false;
        const std::string p = std::to_string(pp);
        demo.Note("status: screen_name=" + StatusValue(status, "screen_name") + " parent_ip=" +
                  StatusValue(status, "parent_ip") + " compression=" + StatusValue(status, "compression") +
                  " client_cookie_chars=" + StatusValue(status, "client_cookie_chars") +
                  " auth_session_id_chars=" + StatusValue(status, "auth_session_id_chars") +
                  " auth_secret_chars=" + StatusValue(status, "auth_secret_chars"));
        // The cookie's expected length is computed from the constant, 11 characters for
        // demo-cookie, so changing the cookie does not break the check. Both parent ports are the
        // same, since one listener serves for both.
        return Expect(status,
                      {{"screen_name", "demo-user"},
                       {"client_ip", "127.0.0.1"},
                       {"client_cookie_chars", std::to_string(std::strlen(DEMO_COOKIE))},
                       {"parent_ip", "127.0.0.1"},
                       {"parent_compressed_port", p},
                       {"parent_uncompressed_port", p},
                       {"compression", "1"},
                       {"configure_form", "session"},
                       {"auth_sequence_no", "7"},
                       {"auth_session_id_chars", "24"},
                       {"auth_secret_chars", "32"}},
                      why);
    });

    demo.Step("traffic through the proxy: one answer from the parent, one from the cache", [&](std::string *why) {
        // The same URL is fetched twice: the first answer fills the cache and may be kept for 60
        // s, so the second can come from there. The proof is the X-Cache header, not the body,
        // which is alike in both.
        std::string first = GetThroughProxy(port, "http://127.0.0.1/demo");
        std::string second = GetThroughProxy(port, "http://127.0.0.1/demo");
        if (first.find(" 200 ") == std::string::npos || second.find("X-Cache: HIT") == std::string::npos)
            return Fail(why, "the second GET was not answered from the cache");
        demo.Note("GET http://127.0.0.1/demo twice: the parent served " + std::to_string(parent.served.load()) +
                  ", the cache the other");
        // The counters reach the settings file now rather than in 5 s.
        GetThroughProxy(port, "http://127.0.0.1/flush");
        return true;
    });

    demo.Step("the proxy killed, and restarted by the health monitor", [&](std::string *why) {
        if (!Status(port, &status, why)) return false;
        std::string oldPid = StatusValue(status, "pid");
        OsHandle process = OsOpenProcess(static_cast<uint32_t>(std::strtoul(oldPid.c_str(), nullptr, 10)));
        // Reset before the kill: an earlier signal would end the wait at once, and a reset after
        // the kill could wipe out the very event the step waits for.
        OsResetEvent(g_restarted);
        bool killed = process && OsTerminateProcess(process);
        OsCloseHandle(process);
        if (!killed) return Fail(why, "proxy " + oldPid + " could not be ended");
        demo.Note("proxy " + oldPid + " ended by force");
        // Two waits for two facts. The event shows that the monitor acted; the new pid shows that
        // a different proxy answers on the port, and refreshes status for the checks.
        if (OsWaitForSingleObject(g_restarted, WAIT_MS) != OS_WAIT_OBJECT_0)
            return Fail(why, "no PROXY_RESTARTED event");
        if (!WaitForNewProxy(port, oldPid, &status))
            return Fail(why, "no new proxy answers on port " + std::to_string(port));
        demo.Note("proxy " + StatusValue(status, "pid") + " runs in its place, with the settings again");
        // The demo has not set these again since the kill, so finding them in the new process
        // shows that they were handed on to it.
        return Expect(status, {{"screen_name", "demo-user"}, {"compression", "1"}}, why);
    });

    demo.Step("the cache size changed, the proxy restarted with it", [&](std::string *why) {
        int32_t current = 0, maximum = 0, size = 0;
        uint32_t suggested = 0;
        if (!Sync("PXGetCacheSizeSync", g_razova.PXGetCacheSizeSync(&current), why) ||
            !Sync("PXGetMaxCacheSizeSync", g_razova.PXGetMaxCacheSizeSync(dir.c_str(), &maximum), why) ||
            !Sync("PXGetDefaultCacheSizeSync", g_razova.PXGetDefaultCacheSizeSync(dir.c_str(), &suggested), why))
            return false;
        demo.Note("sizes: current " + std::to_string(current) + " MB, maximum " + std::to_string(maximum) +
                  " MB, default " + std::to_string(suggested) + " MB");
        // The step needs room for 40 MB, a size unlike the 32 MB set earlier, so that the change
        // can be seen. A smaller maximum would make the failure look like one of the call.
        if (maximum < 40) return Fail(why, "the disk allows only " + std::to_string(maximum) + " MB");
        // Taken before the call, since the old proxy may be gone by the time the answer arrives.
        std::string oldPid = StatusValue(status, "pid");
        if (!Call(
                "PXSetCacheSize 40 MB",
                [&](PXCompletionCallback cb) { return g_razova.PXSetCacheSize(cb, dir.c_str(), 40); }, why, &size))
            return false;
        if (!Sync("PXGetCacheSizeSync", g_razova.PXGetCacheSizeSync(&current), why)) return false;
        // The size is checked in three places: the value that came with the answer, the library's
        // getter, and below the status of the restarted proxy.
        if (size != 40 || current != 40) return Fail(why, "the size in force is " + std::to_string(current) + " MB");
        if (!WaitForNewProxy(port, oldPid, &status)) return Fail(why, "the proxy was not restarted");
        demo.Note("proxy " + StatusValue(status, "pid") + " runs with " + StatusValue(status, "cache_size_mb") + " MB");
        return Expect(status, {{"cache_size_mb", "40"}}, why);
    });

    demo.Step("statistics, decoded", [&](std::string *why) {
        // Switching the monitor off saves the library's counts (the restart
        // above among them) to the settings file; it goes on again at once.
        if (!Call(
                "PXMonitorShutdown", [](PXCompletionCallback cb) { return g_razova.PXMonitorShutdown(cb); }, why) ||
            !Call(
                "PXMonitorStart", [](PXCompletionCallback cb) { return g_razova.PXMonitorStart(cb, &DemoMonitor); },
                why))
            return false;
        std::string text;
        PXResult r = ReadStatsText(&text);
        if (!Sync("PXGetStatsBufferSync", r, why)) return false;
        std::vector<Statistic> stats;
        // The count is checked before stats[0] is used, so a short text fails here and is never
        // indexed out of range.
        if (!ParseStatsText(text, &stats) || stats.size() != 5)
            return Fail(why, "the text " + Readable(text) + " does not hold the five statistics");
        demo.Note("text " + text);
        demo.Note(StatsLine(stats));
        // The restart counter, id 16, is expected first and must be at least 1 because of the
        // proxy killed earlier. Text that is no number reads as 0 and fails too.
        if (stats[0].id != 16 || std::strtod(stats[0].value.c_str(), nullptr) < 1)
            return Fail(why, "the restart by the monitor is not counted");
        return true;
    });

    demo.Step("a second host (non-primary) asks this one to clear the cache", [&](std::string *why) {
        GetThroughProxy(port, "http://127.0.0.1/demo");  // something in the cache to clear
        if (!Status(port, &status, why)) return false;
        std::string oldPid = StatusValue(status, "pid"), entries = StatusValue(status, "cache_entries");
        // Without an entry beforehand, the zero found after the clearing would prove nothing. An
        // empty value means the status lacks the item.
        if (entries == "0" || entries.empty()) return Fail(why, "the cache holds nothing to clear");
        demo.Note("cache entries before: " + entries);
        char self[OS_PATH_BUFFER];
        if (!OsGetExecutablePath(self, sizeof self)) return Fail(why, "pxhost's own path is unknown");
        // The second host is pxhost itself, run as a process of its own on the same directory and
        // proxy. The paths are quoted because they may hold spaces, and --library is passed on
        // only if it was given, so both look for the library in the same way.
        std::string commandLine = "clear-cache " + OsQuoteArgument(dir) + " --proxy " + OsQuoteArgument(proxy);
        if (!options.library.empty()) commandLine += " --library " + OsQuoteArgument(options.library);
        demo.Note("pxhost " + commandLine);
        uint32_t pid = 0;
        OsHandle second = OsCreateProcess(self, commandLine.c_str(), nullptr, &pid);
        if (!second) return Fail(why, "the second host did not start");
        // The wait is limited to two minutes, so a second host that hangs fails the step instead
        // of stopping the demo. Its exit code is not read: what counts is the new proxy and its
        // empty cache.
        bool ended = OsWaitForSingleObject(second, 120000) == OS_WAIT_OBJECT_0;
        OsCloseHandle(second);
        if (!ended) return Fail(why, "the second host did not end");
        if (!WaitForNewProxy(port, oldPid, &status)) return Fail(why, "the primary did not restart the proxy");
        demo.Note("proxy " + StatusValue(status, "pid") + " restarted with the cache cleared");
        return Expect(status, {{"cache_entries", "0"}, {"cache_reset_at_start", "1"}}, why);
    });

    demo.Step(
        "shut down and uninitialise",
        [&](std::string *why) {
            std::string pid = StatusValue(status, "pid");
            // The monitor goes first, so that it does not take the proxy's shutdown for a failure
            // and start another.
            bool ok =
                Call(
                    "PXMonitorShutdown", [](PXCompletionCallback cb) { return g_razova.PXMonitorShutdown(cb); }, why) &&
                Call(
                    "PXShutdown", [](PXCompletionCallback cb) { return g_razova.PXShutdown(cb); }, why);
            StatusItems after;
            std::string error;
            // Here a status that can be read is the failure: nothing may answer on the port any
            // more.
            if (ok && ReadProxyStatus(port, &after, &error)) {
                *why = "a proxy still answers on port " + std::to_string(port);
                ok = false;
            }
            // Cleared before the call, so the clean-up below does not uninitialise a second time,
            // even if this call fails. The call is made whether or not the shutdown above went
            // well.
            initialised = false;
            if (!Sync("PXUninitialize", g_razova.PXUninitialize(), why)) return false;
            if (ok) demo.Note("proxy " + pid + " stopped; library uninitialised");
            return ok;
        },
        false, true);

    // Reached with initialised still true when a needed step failed and the shutdown step was
    // skipped.
    if (initialised) g_razova.PXUninitialize();
    // Done after the library has been uninitialised, because the session's files are in this
    // directory. An error is ignored and does not change the result.
    fs::remove_all(dirPath, ec);
    OsCloseHandle(g_restarted);
    double total = Seconds(demo.begin, OsGetMonotonicTime());
    if (demo.outputGone || std::ferror(stdout)) return EXIT_RESULT;  // cleaned up; nobody reads on
    const char *on = demo.colour ? (demo.failed ? "\033[31m" : "\033[32m") : "";
    const char *off = demo.colour ? "\033[0m" : "";
    // A step is skipped after a failure or after the reader has gone, and the latter has returned
    // above. No failure therefore means that every step ran, and the other line can say all.
    if (demo.failed)
        std::printf("pxhost demo: %s%d of %d steps FAILED%s, %d skipped (%.1f s)\n", on, demo.failed, demo.steps, off,
                    demo.skipped, total);
    else std::printf("pxhost demo: %sall %d steps done%s in %.1f s\n", on, demo.steps, off, total);
    // The library stays loaded: the process ends here anyway.
    return demo.failed ? EXIT_RESULT : EXIT_OK;
}

}  // namespace

// Reads the command line and hands over to RunDemo; nothing is started until every argument has
// been accepted.
int DemoCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        std::fputs(DEMO_USAGE, stdout);
        return EXIT_OK;
    }
    CommonOptions options;
    // Stays 0 without --port and is passed on as it is, for the default control port.
    uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        // Below zero means an option without its value, above zero that the argument was taken,
        // and zero that it is left for this command to interpret. The index goes in by pointer so
        // that an option's value can be stepped over.
        int taken = TakeCommonOption(argc, argv, &i, &options);
        if (taken < 0) return UsageError(DEMO_USAGE, std::string(argv[i]) + " needs a value");
        if (taken > 0) continue;
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            if (!ParsePort(argv[++i], &port)) return UsageError(DEMO_USAGE, "--port needs 0 to 65535");
        } else {
            return UsageError(DEMO_USAGE, std::string("unexpected ") + argv[i]);
        }
    }
    // --json is one of the options shared by the commands, so it gets through the loop and has to
    // be refused here.
    if (options.json) return UsageError(DEMO_USAGE, "the demo has no --json form");
    return RunDemo(options, port);
}

}  // namespace pxhost
