// pxhost run: a session in the foreground, driven by commands on standard
// input, one line (or JSON object) per answer and event.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "host.h"

namespace pxhost {

namespace {

// The last line introduces RUN_COMMANDS, which RunCommand prints straight after this text for
// help, so keep it last.
const char RUN_USAGE[] = "usage: pxhost run --dir DIR [--proxy PATH] [--port N] [--cache-size MB]\n"
                         "                  [--primary|--secondary] [--json] [--library PATH]\n"
                         "                  [--metrics 127.0.0.1:PORT] [--dashboard 127.0.0.1:PORT]\n"
                         "  Initialises the library, starts the proxy in DIR (first control port N,\n"
                         "  0 or none: 11523; cache size MB from 32 to 1024, else the one DIR's\n"
                         "  cache.db or settings give, else 5% of the free disk space, 64 MB at\n"
                         "  least and 1024 at most), starts the health monitor and prints one line\n"
                         "  per event until end of input, quit, Ctrl+C, SIGTERM or SIGHUP; then\n"
                         "  shuts down. While it runs, DIR/pxhost.state tells `pxhost status DIR`\n"
                         "  where the proxy listens, and DIR/pxhost.events holds every event with\n"
                         "  its time for `pxhost events DIR`.\n"
                         "  --metrics serves the session's figures at /metrics (the exposition\n"
                         "  format 0.0.4 of the usual scrapers), --dashboard a live page of them at\n"
                         "  /; both on loopback only, to this machine's programs.\n"
                         "  Commands on standard input, one a line:\n";
const char RUN_COMMANDS[] = "    screen-name NAME             host HOST CPORT UPORT\n"
                            "    compression 0|1              client-ip IP\n"
                            "    cookie TEXT                  cache-size MB\n"
                            "    session SEQ PARENT_IP UPORT SSLPORT CPORT ID SECRET\n"
                            "        (ID and SECRET in hexadecimal: 24 and 32 digits travel as 12 and\n"
                            "        16 bytes, anything else as the text itself)\n"
                            "    clear-cache   stats   monitor on|off   status   shutdown   quit   help\n";

const uint32_t ANSWER_WAIT_MS = 110000;    // a Sync call's own limit, and a little more
const uint32_t SET_HOST_WAIT_MS = 160000;  // the set-host request may take 150 s
// The monitor's limits, set so that the figures can show them: the
// library's own defaults, which it does not tell.
const int32_t RESTART_LIMIT = 5;
// Both limits go to PXMonitorConfig and to TelemetryStart, so the figures show what the monitor
// was given.
const int32_t RESTART_WINDOW_SECONDS = 60;

// All state of one session. The session's thread works on it alone, except for the lines and the
// end mark, which it shares with ReadInput under inputLock. It lives on the heap because a reader
// blocked on standard input can outlast RunCommand.
struct RunSession {
    std::string dir;
    std::string proxy;
    uint16_t firstPort = 0;
    int32_t cacheSizeMB = 0;  // 0: the library's choice
    bool primary = true;
    std::vector<std::pair<uint32_t, uint16_t>> serve;  // --metrics first, then --dashboard
    bool metrics = false;
    // Zero until startup succeeded, which SetCacheSize takes as a sign that there is no proxy yet
    // to restart.
    uint16_t port = 0;             // the control port, once started
    HostRecord record;             // what DIR/pxhost.state tells other shells
    // Set when a clear-cache or cache-size is accepted and cleared by Refresh at the next new pid,
    // so that this replacement is not blamed on another host.
    bool restartExpected = false;  // a command of this host restarts the proxy
    OsHandle interrupt = nullptr;
    OsHandle refresh = nullptr;  // the monitor saw the proxy go: read its pid again
    OsHandle inputReady = nullptr;
    // Guards lines and inputEnded. inputReady is set and reset under it too, which keeps the event
    // in step with the queue.
    std::mutex inputLock;
    std::deque<std::string> lines;
    bool inputEnded = false;
    // Must be joined or detached before the session is destroyed: destroying a joinable
    // std::thread terminates the process.
    std::thread reader;
};

// Between the worker's callbacks and the session's thread.
std::atomic<uint32_t> g_proxyPid{0};
// Raised by OnMonitorEvent and taken back by Refresh, which then knows that the monitor has
// already told of the exit.
std::atomic<bool> g_monitorSawExit{false};
// The same handle as the session's refresh, kept here because the monitor's callback is handed no
// pointer to the session.
OsHandle g_refresh = nullptr;

// Runs outside the session's thread, so it leaves the RunSession alone: it reports the event,
// raises a flag and wakes NextLine, whose thread then reads the new pid in Refresh.
void RAZOVA_CALL OnMonitorEvent(int32_t kind, int32_t code)
{
    std::string name = MonitorEventName(code);
    uint32_t pid = g_proxyPid;
    // The pid is the proxy this host knew last: the one that exited, for
    // PROXY_EXITED. Its exit status stays inside the library.
    Emit("monitor", "monitor: " + name + " (" + MonitorKindName(kind) + ") proxy_pid=" + std::to_string(pid),
         {Text("name", name), Number("code", code), Text("kind", MonitorKindName(kind)), Number("proxy_pid", pid)});
    TelemetryMonitorEvent(kind, code);
    if (code == PXM_PROXY_EXITED || code == PXM_PROXY_RESTARTED) {
        // The flag goes up before the event, so that the thread this wakes already finds it.
        g_monitorSawExit = true;
        OsSetEvent(g_refresh);
    }
}

// Serves as the library's periodic callback and is called by ShowStats as well, so asked and
// periodic figures look alike and both reach the telemetry.
void RAZOVA_CALL OnStatsText(int32_t, const char *text, int32_t length)
{
    // The text is taken by its length, not up to a terminator; null or a length of zero or less
    // becomes an empty string.
    std::string t = text && length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
    std::vector<Statistic> stats;
    // A text that does not parse is still shown as it came, but leaves the telemetry as it was.
    if (!ParseStatsText(t, &stats)) {
        Emit("stats", "stats: " + Readable(t), {Text("text", t)});
        return;
    }
    Emit("stats", "stats: " + StatsLine(stats), StatsFields(t, stats));
    TelemetryStats(stats);
}

bool g_metricsFirst = false;  // listener 0 serves /metrics

// The listener is the address's place in RunSession::serve. With --metrics, listener 0 knows that
// one path and answers 404 to others; each other listener, and listener 0 without --metrics,
// serves the dashboard.
HttpAnswer ServeFigures(size_t listener, const std::string &path)
{
    if (listener == 0 && g_metricsFirst) {
        if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", MetricsText()};
        return {404, "", "Not Found: the figures are at /metrics\n"};
    }
    return DashboardFile(path);
}

// Reads standard input on a thread of its own, so that the session waits on
// input, interrupts and answers alike.
void ReadInput(RunSession *run)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        // Input with Windows line ends would otherwise carry a '\r' into the last word of the
        // command.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Held over both the push and the signal. NextLine resets the event under the same lock
        // after finding the queue empty, so a line cannot slip in between and lie there unnoticed.
        std::lock_guard<std::mutex> hold(run->inputLock);
        run->lines.push_back(line);
        OsSetEvent(run->inputReady);
    }
    std::lock_guard<std::mutex> hold(run->inputLock);
    // Set after the last line is queued; NextLine empties the queue before it looks at this mark,
    // so piped commands all get their turn.
    run->inputEnded = true;
    OsSetEvent(run->inputReady);
}

void Refresh(RunSession *run);

// The next command; false at end of input or on an interrupt. While it
// waits, the proxy's pid is checked every few seconds, since a proxy
// replaced by another host (its clear-cache) has no event of its own.
bool NextLine(RunSession *run, std::string *line)
{
    for (;;) {
        // Once nobody reads the output, answers have nowhere to go and the session ends.
        if (OutputGone()) return false;
        {
            std::lock_guard<std::mutex> hold(run->inputLock);
            if (!run->lines.empty()) {
                *line = run->lines.front();
                run->lines.pop_front();
                return true;
            }
            if (run->inputEnded) return false;
            // Reset only here, with the queue seen empty under the lock; done later, it could wipe
            // the signal of a fresh line.
            OsResetEvent(run->inputReady);
        }
        // The order matters: the place in this array is the index the wait returns, so 0 is input,
        // 1 the interrupt and 2 the refresh.
        OsHandle handles[3] = {run->inputReady, run->interrupt, run->refresh};
        uint32_t woke = OsWaitForMultipleObjects(3, handles, 2000);
        if (woke == OS_WAIT_OBJECT_0 + 2 || woke == OS_WAIT_TIMEOUT) {
            // Reset before Refresh, not after: a monitor event that arrives while the status is
            // being read then still wakes the next wait.
            OsResetEvent(run->refresh);
            Refresh(run);
        } else if (woke != OS_WAIT_OBJECT_0) {
            return false;
        }
    }
}

// The answer line of one command: its result by name and, where it means
// something, the value.
void Report(const std::string &command, const Answer &a, const Fields &extra = {}, const char *valueName = nullptr)
{
    // The readable line and the fields are built side by side, so whatever is added to one belongs
    // in the other.
    Fields fields = {Text("command", command)};
    // No answer is kept apart from a refusal: there is no result to name, so the fields carry no
    // code.
    if (!a.answered) {
        fields.push_back(Text("result", "no answer"));
        Emit("answer", command + ": no answer", fields);
        return;
    }
    std::string line = command + ": " + (a.result == PXR_OK ? "accepted" : "refused") + ", " + ResultName(a.result);
    fields.push_back(Text("result", ResultName(a.result)));
    fields.push_back(Number("code", a.result));
    // On a refusal the value means nothing and is left out.
    if (valueName && a.result == PXR_OK) {
        line += ", " + std::string(valueName) + " " + std::to_string(a.value);
        fields.push_back(Number(valueName, a.value));
    }
    for (const Field &f : extra) {
        line += " " + f.key + "=" + Readable(f.value);
        fields.push_back(f);
    }
    Emit("answer", line, fields);
}

void Error(const std::string &text) { Emit("error", "error: " + text, {Text("message", text)}); }

// "1A2B..." as bytes when it is an even number of hexadecimal digits of the
// two lengths that travel as hexadecimal, else the text itself.
std::string CredentialBytes(const std::string &text, size_t bytes)
{
    // Only the exact length is tried as hexadecimal: for 12 bytes a text of 24 characters. Shorter
    // or longer text travels unchanged, even if it is all digits.
    if (text.size() != 2 * bytes) return text;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = text[j];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            // One character outside the digits makes the whole text literal; the bytes converted
            // so far are dropped.
            if (digit < 0) return text;
            // Two digits make a byte, the high one first: "1A" gives 1, then 1 * 16 + 10 = 26.
            value = value * 16 + digit;
        }
        out += static_cast<char>(value);
    }
    return out;
}

void ShowStatus(RunSession *run)
{
    StatusItems items;
    std::string error;
    // Asks the proxy itself at its control port, not the library, so a proxy that does not answer
    // shows as an error line.
    if (!ReadProxyStatus(run->port, &items, &error)) {
        Error(error);
        return;
    }
    std::string line = "status:";
    Fields fields;
    for (const auto &item : ShownStatus(items)) {
        line += " " + item.first + "=" + Readable(item.second);
        fields.push_back(StatusField(item.first, item.second));
    }
    Emit("status", line, fields);
}

// What the library started: the proxy's pid from its status, its command
// line from the system.
void ShowCommandLine(RunSession *run)
{
    StatusItems items;
    std::string error, line;
    if (!ReadProxyStatus(run->port, &items, &error)) return Error(error);
    // A status without a pid, or with one that is not a number, gives 0.
    uint32_t pid = static_cast<uint32_t>(std::strtoul(StatusValue(items, "pid").c_str(), nullptr, 10));
    if (!ProxyCommandLine(pid, &line))
        return Error("the command line of proxy " + std::to_string(pid) + " is out of reach");
    Emit("command-line", "command line: " + line, {Number("pid", pid), Text("command_line", line)});
}

// The proxy's pid as its status tells it: a new one is a restart, told
// as an event unless the monitor or this host's own command explains it.
void Refresh(RunSession *run)
{
    StatusItems items;
    std::string error;
    // Silent on failure: a proxy in the middle of a restart may not answer, and NextLine comes
    // back within about two seconds of idle waiting.
    if (!ReadProxyStatus(run->port, &items, &error)) return;
    uint32_t pid = static_cast<uint32_t>(std::strtoul(StatusValue(items, "pid").c_str(), nullptr, 10));
    // Without a pid, or with the known one, nothing is touched. The monitor's flag in particular
    // stays up until the new proxy shows itself.
    if (pid == 0 || pid == run->record.proxyPid) return;
    // Read and cleared in one step, so that one exit seen by the monitor does not also excuse a
    // later replacement.
    bool byMonitor = g_monitorSawExit.exchange(false);
    uint32_t old = run->record.proxyPid;
    // The first call, from RunCommand, finds 0 here and only learns the pid. Later, 4100 followed
    // by 4200 counts as one restart.
    if (old != 0) ++run->record.restarts;
    run->record.proxyPid = pid;
    run->record.proxyStartedMs = UnixTimeMs();
    // OnMonitorEvent names this pid in its next event.
    g_proxyPid = pid;
    // Written again at once, so that other shells read the new pid and count.
    WriteHostRecord(run->dir, run->record);
    TelemetryRestarts(run->record.restarts, run->record.proxyStartedMs);
    // The first pid, the monitor's restart and this host's own command are explained already; what
    // remains is reported as the work of another host.
    if (old == 0 || byMonitor || run->restartExpected) {
        run->restartExpected = false;
        return;
    }
    Emit("proxy",
         "proxy: " + std::to_string(old) + " replaced by " + std::to_string(pid) +
             " (not by this host or its monitor: another host cleared the cache)",
         {Number("old_pid", old), Number("pid", pid), Text("cause", "outside")});
}

void ShowStats()
{
    std::string text;
    PXResult r = ReadStatsText(&text);
    if (r != PXR_OK) {
        // This call returns its result directly, so the answer is filled in by hand and marked as
        // answered.
        Report("stats", {r, 0, true});
        return;
    }
    OnStatsText(0, text.c_str(), static_cast<int32_t>(text.size()));
}

// PXSetCacheSize, with what a refusal means in MB; true when accepted.
bool SetCacheSize(RunSession *run, int32_t mb)
{
    // ExpectCompletion goes before the call whose completion AwaitCompletion then waits for; the
    // commands and RunCommand keep the same order.
    ExpectCompletion();
    Answer a = AwaitCompletion(g_razova.PXSetCacheSize(Completion(), run->dir.c_str(), mb), ANSWER_WAIT_MS);
    Fields why;
    if (a.answered && a.result == PXR_CACHE_TOO_SMALL) {
        why.push_back(Text("why", "the smallest cache size is 32 MB"));
    } else if (a.answered && a.result != PXR_OK && (mb < 0 || mb > 1024)) {
        // Asked only for a size outside the range, and told only when the disk allows less than
        // 1024 MB. If 2000 is refused and the disk allows 600, the reason names both 1024 and 600.
        int32_t maximum = 0;
        std::string most = g_razova.PXGetMaxCacheSizeSync(run->dir.c_str(), &maximum) == PXR_OK && maximum < 1024
                               ? "; the disk of " + run->dir + " allows " + std::to_string(maximum) + " MB"
                               : "";
        why.push_back(Text("why", "the largest cache size is 1024 MB" + most));
    }
    // Before startup there is no proxy to replace; a flag set then would wrongly excuse the first
    // outside replacement.
    if (a.answered && a.result == PXR_OK && run->port) run->restartExpected = true;
    Report("cache-size", a, why, "size_mb");
    return a.answered && a.result == PXR_OK;
}

// Splits at white space and wants the exact number of words, so a surplus one is refused as well.
// The words stay in *words for the caller.
bool Words(const std::string &rest, size_t count, std::vector<std::string> *words)
{
    std::istringstream in(rest);
    words->clear();
    std::string w;
    while (in >> w) words->push_back(w);
    return words->size() == count;
}

// Runs one command; false when the session is to end.
bool Execute(RunSession *run, const std::string &line)
{
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and lines starting with '#' do nothing, so a piped script may hold comments.
    if (start == std::string::npos || line[start] == '#') return true;
    size_t end = line.find_first_of(" \t", start);
    std::string command = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest;
    if (end != std::string::npos) {
        // Only the blanks before the argument go; those inside it stay, so "screen-name Ann Lee"
        // sets "Ann Lee".
        size_t from = line.find_first_not_of(" \t", end);
        if (from != std::string::npos) rest = line.substr(from);
    }
    std::vector<std::string> w;
    // Done once for whichever branch below makes a library call.
    ExpectCompletion();
    if (command == "quit") return false;
    if (command == "help") {
        Emit("help", std::string("commands:\n") + RUN_COMMANDS, {Text("commands", RUN_COMMANDS)});
    } else if (command == "screen-name") {
        // The comma gives true after the message: a mistyped command shows its usage and the
        // session goes on.
        if (rest.empty()) return Error("screen-name NAME"), true;
        Report(command, AwaitCompletion(g_razova.PXSetScreenName(Completion(), rest.c_str()), ANSWER_WAIT_MS),
               {Text("name", rest)});
    } else if (command == "host") {
        uint16_t cport = 0, uport = 0;
        // Words must come first: it fills w, and the checks after it read w[1] and w[2] only when
        // there are exactly three words.
        if (!Words(rest, 3, &w) || !ParsePort(w[1].c_str(), &cport) || !ParsePort(w[2].c_str(), &uport))
            return Error("host HOST CPORT UPORT"), true;
        Report(command, AwaitCompletion(g_razova.PXSetHost(Completion(), w[0].c_str(), cport, uport), SET_HOST_WAIT_MS),
               {Text("host", w[0]), Number("compressed_port", cport), Number("uncompressed_port", uport)});
    } else if (command == "compression") {
        int32_t v = 0;
        // The limits are those of the uint16_t it is cast to below, so no value is cut; whether
        // one above 1 makes sense is left to the library.
        if (!Words(rest, 1, &w) || !ParseInt(w[0].c_str(), &v) || v < 0 || v > 65535)
            return Error("compression 0|1"), true;
        Report(command,
               AwaitCompletion(g_razova.PXSetCompression(Completion(), static_cast<uint16_t>(v)), ANSWER_WAIT_MS),
               {Number("compression", v)});
    } else if (command == "client-ip") {
        if (!Words(rest, 1, &w)) return Error("client-ip IP"), true;
        Report(command, AwaitCompletion(g_razova.PXSetClientIP(Completion(), w[0].c_str()), ANSWER_WAIT_MS),
               {Text("client_ip", w[0])});
    } else if (command == "cookie") {
        // The cookie is a credential: only its length is shown.
        Report(command, AwaitCompletion(g_razova.PXProcessAtom(Completion(), rest.c_str()), ANSWER_WAIT_MS),
               {Number("cookie_chars", static_cast<int64_t>(rest.size()))});
    } else if (command == "session") {
        int32_t seq = 0, uport = 0, sslport = 0, cport = 0;
        uint32_t address = 0;
        // The word count is tested first, so w[0] to w[6] exist for all that follows.
        if (!Words(rest, 7, &w) || !ParseInt(w[0].c_str(), &seq) ||
            (address = OsParseIPv4(w[1].c_str())) == OS_INADDR_NONE || !ParseInt(w[2].c_str(), &uport) ||
            !ParseInt(w[3].c_str(), &sslport) || !ParseInt(w[4].c_str(), &cport))
            return Error("session SEQ PARENT_IP UPORT SSLPORT CPORT ID SECRET"), true;
        // As with the cookie, the answer shows only the lengths of these two.
        std::string id = CredentialBytes(w[5], 12), secret = CredentialBytes(w[6], 16);
        // The export takes the address in host byte order; OsParseIPv4 gives network order.
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&address);
        uint32_t hostOrder = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        Report(command,
               AwaitCompletion(g_razova.PXSetSessionProxyInfo(
                                   Completion(), seq, hostOrder, uport, sslport, cport, static_cast<int32_t>(id.size()),
                                   reinterpret_cast<const uint8_t *>(id.data()), static_cast<int32_t>(secret.size()),
                                   reinterpret_cast<const uint8_t *>(secret.data())),
                               ANSWER_WAIT_MS),
               {Number("sequence", seq), Text("parent_ip", w[1]),
                Number("session_id_bytes", static_cast<int64_t>(id.size())),
                Number("secret_bytes", static_cast<int64_t>(secret.size()))});
    } else if (command == "cache-size") {
        int32_t mb = 0;
        if (!Words(rest, 1, &w) || !ParseInt(w[0].c_str(), &mb)) return Error("cache-size MB"), true;
        // The result is not used: SetCacheSize has reported it, and a refusal during the session
        // does not end it, unlike one at the start.
        SetCacheSize(run, mb);
    } else if (command == "clear-cache") {
        Answer a = AwaitCompletion(g_razova.PXClearCache(Completion()), ANSWER_WAIT_MS);
        // An accepted clear replaces the proxy; Refresh is told to expect the new pid.
        if (a.answered && a.result == PXR_OK) run->restartExpected = true;
        Report(command, a);
    } else if (command == "stats") {
        ShowStats();
    } else if (command == "monitor") {
        if (rest == "on")
            Report("monitor on",
                   AwaitCompletion(g_razova.PXMonitorStart(Completion(), &OnMonitorEvent), ANSWER_WAIT_MS));
        else if (rest == "off")
            Report("monitor off", AwaitCompletion(g_razova.PXMonitorShutdown(Completion()), ANSWER_WAIT_MS));
        else Error("monitor on|off");
    } else if (command == "status") {
        ShowStatus(run);
    } else if (command == "shutdown") {
        // Ends what the library runs but not the session, which still takes commands; among the
        // commands, quit alone returns false.
        Report(command, AwaitCompletion(g_razova.PXShutdown(Completion()), ANSWER_WAIT_MS));
    } else {
        Error("unknown command " + Readable(command) + " (help lists them)");
    }
    return true;
}

// Returns EXIT_OK to go on, else the exit code after the message is printed. RunCommand tests it
// as a condition, so EXIT_OK has to be zero.
int ParseRunOptions(int argc, char **argv, RunSession *run, CommonOptions *options)
{
    for (int i = 1; i < argc; ++i) {
        // Gets the index by address so that it can step over a value it takes. Negative means the
        // value is missing, positive that the option was taken, zero that it is for the tests
        // below.
        int taken = TakeCommonOption(argc, argv, &i, options);
        if (taken < 0) return UsageError(RUN_USAGE, std::string(argv[i]) + " needs a value");
        if (taken > 0) continue;
        const char *arg = argv[i];
        if (std::strcmp(arg, "--primary") == 0) {
            run->primary = true;
        } else if (std::strcmp(arg, "--secondary") == 0) {
            run->primary = false;
        } else if (std::strcmp(arg, "--metrics") == 0 || std::strcmp(arg, "--dashboard") == 0) {
            std::pair<uint32_t, uint16_t> address;
            if (i + 1 >= argc || !ParseLoopbackAddress(argv[i + 1], &address.first, &address.second))
                return UsageError(RUN_USAGE, std::string(arg) + " needs 127.0.0.1:PORT (a loopback address)");
            ++i;
            // The letter after the two dashes tells the options apart, which works because the
            // names were compared in full above.
            if (arg[2] == 'm') {
                if (run->metrics) return UsageError(RUN_USAGE, "--metrics is given twice");
                run->metrics = true;
                // Put in front whatever the order on the command line: "--dashboard A --metrics B"
                // gives B, A. ServeFigures and the serving lines rely on metrics being at 0.
                run->serve.insert(run->serve.begin(), address);
            } else {
                run->serve.push_back(address);
            }
        } else if (std::strcmp(arg, "--dir") == 0 || std::strcmp(arg, "--port") == 0 ||
                   std::strcmp(arg, "--cache-size") == 0) {
            if (i + 1 >= argc) return UsageError(RUN_USAGE, std::string(arg) + " needs a value");
            const char *value = argv[++i];
            // Again told apart by the letter after the dashes. An explicit cache size of 0 is
            // refused, since 0 inside the session means that none was asked for.
            if (arg[2] == 'd') run->dir = value;
            else if (arg[2] == 'p' && !ParsePort(value, &run->firstPort))
                return UsageError(RUN_USAGE, "--port needs 0 to 65535");
            else if (arg[2] == 'c' && (!ParseInt(value, &run->cacheSizeMB) || run->cacheSizeMB <= 0))
                return UsageError(RUN_USAGE, "--cache-size needs a size in MB");
        } else {
            return UsageError(RUN_USAGE, std::string("unexpected ") + arg);
        }
    }
    if (run->dir.empty()) return UsageError(RUN_USAGE, "--dir is missing");
    // Checked before the library is loaded, so a wrong directory ends the run with nothing to
    // undo.
    std::string problem = DirectoryProblem(run->dir);
    if (!problem.empty()) {
        ReportError(problem, {Text("dir", run->dir)});
        return EXIT_RESULT;
    }
    run->proxy = options->proxy.empty() ? DefaultProxyPath() : options->proxy;
    SetTrustedProxy(run->proxy);
    return EXIT_OK;
}

}  // namespace

// Sets up in layers and takes them down in reverse: the events, the library, the events file, the
// proxy with its record, the figures' server, the monitor and last the reader of commands. A step
// that fails before the events file is open returns directly; later ones set rc and pass through
// the common end.
int RunCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        std::printf("%s%s", RUN_USAGE, RUN_COMMANDS);
        std::printf("exit codes: 0 after a clean shutdown; 1 the proxy did not start or the\n"
                    "  cache size was refused; 2 bad command line; 3 the library could not be\n"
                    "  loaded or initialised.\n");
        return EXIT_OK;
    }
    std::unique_ptr<RunSession> owner(new RunSession);
    RunSession &run = *owner;
    CommonOptions options;
    if (int rc = ParseRunOptions(argc, argv, &run, &options)) return rc;
    SetJsonOutput(options.json);

    // The interrupt is never reset in this file and has to stay raised: the end of the session
    // tests it again to tell why the loop stopped.
    run.interrupt = OsCreateEvent(true, false, nullptr);
    run.inputReady = OsCreateEvent(true, false, nullptr);
    run.refresh = g_refresh = OsCreateEvent(true, false, nullptr);
    // Evaluated left to right, which WatchHangups needs: it copies the handler that
    // OsWatchInterrupts has just installed.
    if (!run.interrupt || !run.inputReady || !run.refresh || !OsWatchInterrupts(run.interrupt) || !WatchHangups()) {
        ReportError("cannot watch for interrupts");
        return EXIT_LIBRARY;
    }
    // The completions get the interrupt too, so that Ctrl+C also ends a wait for the library's
    // answer.
    if (!LoadLibrary(options.library) || !InitCompletions(run.interrupt)) return EXIT_LIBRARY;
    PXResult r = g_razova.PXInitialize(run.primary ? 1 : 0);
    if (r != PXR_OK) {
        ReportError("PXInitialize answered " + ResultName(r) + ": " + InitializeProblem(run.primary),
                    {Text("call", "PXInitialize"), Text("result", ResultName(r)), Number("code", r)});
        return EXIT_LIBRARY;
    }
    const std::string eventsPath = JoinDir(run.dir, EVENTS_FILE_NAME);
    if (!OpenEventsFile(eventsPath)) {
        ReportError(eventsPath + ": " + std::strerror(errno));
        // From PXInitialize on, every way out has to undo it; this one returns early and does so
        // itself.
        g_razova.PXUninitialize();
        return EXIT_RESULT;
    }
    Emit("initialized", std::string("initialised as the ") + (run.primary ? "primary" : "secondary") + " instance",
         {Text("role", run.primary ? "primary" : "secondary")});

    // Every statistic on, and a subscription to each kind's texts.
    ExpectCompletion();
    // Kind 1 goes with 2 | 4 | 8 and kind 2 with 16 | 32, both here and in the subscriptions, so
    // the pairs must change together. The answers are not looked at: the session goes on without
    // statistics too.
    AwaitCompletion(g_razova.PXConfigureStats(Completion(), 1, 2 | 4 | 8), ANSWER_WAIT_MS);
    ExpectCompletion();
    AwaitCompletion(g_razova.PXConfigureStats(Completion(), 2, 16 | 32), ANSWER_WAIT_MS);
    ExpectCompletion();
    AwaitCompletion(g_razova.PXGetPeriodicStatsUpdate(Completion(), &OnStatsText, 1, 2 | 4 | 8), ANSWER_WAIT_MS);
    ExpectCompletion();
    AwaitCompletion(g_razova.PXGetPeriodicStatsUpdate(Completion(), &OnStatsText, 2, 16 | 32), ANSWER_WAIT_MS);

    int rc = EXIT_OK;
    Answer started = {PXR_FAILED, 0, false};
    // A refused size ends the run: a proxy of another size is not what was asked.
    if (run.cacheSizeMB > 0 && !SetCacheSize(&run, run.cacheSizeMB)) {
        rc = EXIT_RESULT;
    } else {
        ExpectCompletion();
        started = AwaitCompletion(
            g_razova.PXStartup(Completion(), "", run.proxy.c_str(), run.dir.c_str(), run.firstPort), ANSWER_WAIT_MS);
        if (!started.answered || started.result != PXR_OK) {
            Report("startup", started);
            rc = EXIT_RESULT;
        }
    }
    if (rc == EXIT_OK) {
        // The port comes from the answer, not from firstPort, which may be 0.
        run.port = static_cast<uint16_t>(started.value);
        Emit("started", "started: control port " + std::to_string(run.port) + ", proxy " + run.proxy,
             {Text("result", "PXR_OK"), Number("port", run.port), Text("proxy", run.proxy), Text("dir", run.dir)});
        std::error_code ec;
        // Pid and port must be in place before Refresh, which writes the record itself once it
        // learns the proxy's pid; ReadHostRecord refuses a record that lacks either.
        run.record.hostPid = OsGetCurrentProcessId();
        run.record.port = run.port;
        // Made absolute because the shell that reads the record may stand in another directory.
        run.record.proxy = std::filesystem::absolute(run.proxy, ec).string();
        run.record.hostStartedMs = UnixTimeMs();
        Refresh(&run);
        // Written here even if Refresh has done so: Refresh may not have reached the proxy, and it
        // does not report a failed write. The session runs on without a record.
        if (!WriteHostRecord(run.dir, run.record))
            Error("the record " + JoinDir(run.dir, RECORD_FILE_NAME) +
                  " could not be written: `status DIR` will not find this proxy");
        ShowCommandLine(&run);
        ExpectCompletion();
        AwaitCompletion(g_razova.PXMonitorConfig(Completion(), RESTART_LIMIT, RESTART_WINDOW_SECONDS, 0, -1, 0),
                        ANSWER_WAIT_MS);
        HttpServer *server = nullptr;
        if (!run.serve.empty()) {
            // The telemetry and g_metricsFirst are set before the server starts, so that the first
            // request already finds them.
            TelemetryStart(run.port, RESTART_LIMIT, RESTART_WINDOW_SECONDS);
            TelemetryRestarts(run.record.restarts, run.record.proxyStartedMs);
            g_metricsFirst = run.metrics;
            std::string error;
            server = StartHttpServer(run.serve, &ServeFigures, &error);
            if (!server) {
                // What was asked cannot be had: the session ends as it began.
                Error(error);
                rc = EXIT_RESULT;
            }
            for (size_t i = 0; server && i < run.serve.size(); ++i) {
                char address[16] = "";
                OsFormatIPv4(run.serve[i].first, address, sizeof address);
                const std::string url = "http://" + std::string(address) + ":" + std::to_string(run.serve[i].second) +
                                        (i == 0 && run.metrics ? "/metrics" : "/");
                const char *what = i == 0 && run.metrics ? "metrics" : "dashboard";
                Emit("serving", std::string("serving: ") + what + " at " + url, {Text("what", what), Text("url", url)});
            }
        }
        ExpectCompletion();
        if (rc == EXIT_OK)
            Report("monitor on",
                   AwaitCompletion(g_razova.PXMonitorStart(Completion(), &OnMonitorEvent), ANSWER_WAIT_MS));

        // Input is read only from here on, so piped commands wait until the proxy has started.
        run.reader = std::thread(&ReadInput, &run);
        std::string line;
        // NextLine ends the loop at end of input, on an interrupt or when the output is gone,
        // Execute on quit. If the server did not start, rc skips the loop and the shutdown follows
        // at once.
        while (rc == EXIT_OK && NextLine(&run, &line) && Execute(&run, line)) {}
        // A wait of zero only asks whether the interrupt was raised. The reason "input" covers
        // what is left, quit included.
        bool interrupted = OsWaitForSingleObject(run.interrupt, 0) == OS_WAIT_OBJECT_0;
        const char *reason = interrupted ? "interrupt" : OutputGone() ? "output" : "input";
        Emit("ending", interrupted ? "interrupted: shutting down" : "shutting down", {Text("reason", reason)});
        // The server goes first, since its answers are made from the telemetry that stops next.
        StopHttpServer(server);
        TelemetryStop();
        // The interrupt must not cut the shutdown's own wait short.
        InitCompletions(nullptr);
        ExpectCompletion();
        Report("shutdown", AwaitCompletion(g_razova.PXShutdown(Completion()), ANSWER_WAIT_MS));
        // Removed only after the wait for the shutdown, so other shells can find the proxy for as
        // long as it may still run.
        RemoveHostRecord(run.dir);
    }
    // Reached after a refused size or startup as well, where there is no proxy to shut down but
    // the library is still initialised.
    g_razova.PXUninitialize();
    Emit("uninitialized", "uninitialised", {});
    // Closed after the last event, so that this one is in the file too.
    CloseEventsFile();
    if (run.reader.joinable()) {
        bool ended;
        {
            std::lock_guard<std::mutex> hold(run.inputLock);
            // Copied under the lock. If it is true, the reader is past its last read and the join
            // below returns promptly; otherwise a join could wait for input that never comes.
            ended = run.inputEnded;
        }
        if (ended) {
            run.reader.join();
        } else {
            // After quit or an interrupt it may still block in its read, and
            // keeps the session until the process ends, which is now.
            run.reader.detach();
            owner.release();
        }
    }
    return rc;
}

}  // namespace pxhost
