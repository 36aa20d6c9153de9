// pxproxy: takes its settings from the switches, holds "cache.db", listens
// on 127.0.0.1 at the control port, then creates its exit event and runs
// until that event is set or its host process has ended.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/exit_event.h"
#include "razova/razova.h"
#include "server.h"
#include "web/web.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the stop may wait for connections still being served; the
// library waits 5000 ms for the whole process.
const uint32_t STOP_WAIT_MS = 1000;
// How long the end may wait for the access log's last lines: a log that
// is a pipe nobody reads must not keep the proxy from ending.
const uint32_t ACCESS_LOG_WAIT_MS = 1000;

// How often the counters go to "zuvkelda.bin"; the environment variable
// PXPROXY_STATS_FLUSH_MS may set another period (tests shorten it).
const uint32_t STATS_FLUSH_MS = 5000;
const int64_t STATS_FLUSH_MAX_MS = 3600000;
// At the end the library may hold the file for a moment: a few more tries.
const int EXIT_FLUSH_TRIES = 10;
const uint32_t EXIT_FLUSH_RETRY_MS = 20;

// Behaviours for tests of the library's health monitor, set through the
// environment so that the proxies the library restarts have them too:
// PXPROXY_EXIT_AFTER_MS ends the proxy that long after it became ready;
// PXPROXY_HEARTBEAT_SILENT_AFTER_MS leaves every heartbeat unanswered from
// that long after it became ready on.
const int64_t TEST_DELAY_MAX_MS = 3600000;

// How long the next hop may take to answer, or pause in an answer;
// PXPROXY_ANSWER_TIMEOUT_MS sets another limit (tests of the 504 shorten it).
const int64_t ANSWER_TIMEOUT_MS = 30000;
const int64_t ANSWER_TIMEOUT_MAX_MS = 3600000;
// How long a tunnel may carry nothing either way; PXPROXY_TUNNEL_IDLE_MS
// sets another limit.
const int64_t TUNNEL_IDLE_MS = 300000;

// Kept until the process ends if a connection outlives the stop.
PxServer *g_server = nullptr;

// One line on standard error with the time it happened: a person
// reading a log of several runs can tell them apart.
void Say(const std::string &text)
{
    const std::string line = PxFormatIsoTime(PxUnixNow()) + " pxproxy: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The system's text for the last error of this thread, as " (text)";
// empty when there is none.
std::string Cause()
{
    const uint32_t code = OsGetLastError();
    if (code == 0) return "";
    char text[256];
    OsFormatErrorMessage(code, text, sizeof text);
    return std::string(" (") + text + ")";
}

// A periodic flush that fails is said once, not every period.
void FlushStatsSayingFailures(PxStats *stats, int *lastSaid)
{
    const int result = PxFlushStats(stats);
    if (result == PX_FLUSH_FAILED && *lastSaid != PX_FLUSH_FAILED)
        Say("warning: the counters could not be added to zuvkelda.bin" + Cause() + "; they are kept for the next try");
    if (result != PX_FLUSH_NOTHING) *lastSaid = result;
}

// The milliseconds in the environment variable `name`, within min..max;
// `fallback` when it is unset, empty or not such a number (with a warning).
int64_t EnvironmentMs(const char *name, int64_t min, int64_t max, int64_t fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text) return fallback;
    int64_t ms = 0;
    if (PxParseInteger(text, &ms) && ms >= min && ms <= max) return ms;
    Say(std::string("warning: ") + name + " \"" + text + "\" is not a period of " + std::to_string(min) + ".." +
        std::to_string(max) + " ms; it is ignored");
    return fallback;
}

void FinalStatsFlush(PxStats *stats)
{
    int result = PxFlushStats(stats);
    for (int i = 1; i < EXIT_FLUSH_TRIES && result == PX_FLUSH_BUSY; ++i) {
        OsSleep(EXIT_FLUSH_RETRY_MS);
        result = PxFlushStats(stats);
    }
    // A missing or invalid file is the library's to make; nothing to say.
    if (result == PX_FLUSH_BUSY)
        Say("warning: the counters could not be added to zuvkelda.bin (another program holds it)");
    else if (result == PX_FLUSH_FAILED) Say("warning: the counters could not be added to zuvkelda.bin" + Cause());
}

// --help and --version, for a person at a terminal: true when one was asked.
bool AnswersAPerson(int argc, char **argv, int *code)
{
    if (argc != 2) return false;
    const std::string arg = argv[1];
    if (arg == "--help") {
        std::fputs("pxproxy: the local caching web proxy that the library starts, configures and ends.\n", stdout);
        std::fputs(PxUsageText(), stdout);
    } else if (arg == "--version") {
        std::printf("pxproxy %s\n", PxVersionText().c_str());
    } else {
        return false;
    }
    *code = std::fflush(stdout) == 0 ? PX_EXIT_OK : PX_EXIT_INTERNAL;
    return true;
}

// What the environment sets beside the switches (tests, mostly).
struct RunTimes {
    uint32_t flushPeriodMs = STATS_FLUSH_MS;
    int64_t exitAfterMs = -1;
    int64_t silentAfterMs = -1;
};

// "Go on" from a phase that may end the run with an exit code instead.
const int GO_ON = -1;

// Where forwarded requests may go: -N, else PXPROXY_DESTINATIONS, else
// anywhere. A malformed switch is refused; a malformed environment value
// allows nothing rather than everything.
bool ReadDestinations(PxServer *server)
{
    const PxSwitches &switches = server->switches;
    std::string error;
    if (switches.destinations.set) {
        if (PxParseDestinationRule(switches.destinations.value, &server->destinations, &error)) return true;
        Say("switch \"-N" + switches.destinations.value + "\": " + error);
        std::fputs(PxUsageText(), stderr);
        return false;
    }
    if (const char *rule = std::getenv("PXPROXY_DESTINATIONS")) {
        if (!PxParseDestinationRule(rule, &server->destinations, &error)) {
            Say("warning: PXPROXY_DESTINATIONS: " + error + "; no destination is allowed");
            server->destinations.limited = true;
            server->destinations.allowed.clear();
        }
    }
    return true;
}

// The switches and the environment into the server: GO_ON, or the code a
// usage error ends the run with.
int Configure(const std::vector<std::string> &args, PxServer *server, RunTimes *times)
{
    std::vector<std::string> warnings;
    std::string error;
    if (PxParseSwitches(args, &server->switches, &warnings, &error) != 0) {
        Say(error);
        std::fputs(PxUsageText(), stderr);
        return PX_EXIT_USAGE;
    }
    for (const std::string &w : warnings) Say("warning: " + w);
    times->flushPeriodMs =
        static_cast<uint32_t>(EnvironmentMs("PXPROXY_STATS_FLUSH_MS", 1, STATS_FLUSH_MAX_MS, STATS_FLUSH_MS));
    times->exitAfterMs = EnvironmentMs("PXPROXY_EXIT_AFTER_MS", 0, TEST_DELAY_MAX_MS, -1);
    times->silentAfterMs = EnvironmentMs("PXPROXY_HEARTBEAT_SILENT_AFTER_MS", 0, TEST_DELAY_MAX_MS, -1);

    if (!ReadDestinations(server)) return PX_EXIT_USAGE;
    if (!PxLinkStart(server, &error)) {
        Say("switch \"-C" + server->switches.credentialsFile.value + "\": " + error);
        return PX_EXIT_USAGE;
    }
    server->answerTimeoutMs =
        static_cast<uint32_t>(EnvironmentMs("PXPROXY_ANSWER_TIMEOUT_MS", 1, ANSWER_TIMEOUT_MAX_MS, ANSWER_TIMEOUT_MS));
    server->tunnelIdleMs =
        static_cast<uint32_t>(EnvironmentMs("PXPROXY_TUNNEL_IDLE_MS", 1, ANSWER_TIMEOUT_MAX_MS, TUNNEL_IDLE_MS));
    server->testStoreDelayMs =
        static_cast<uint32_t>(EnvironmentMs("PXPROXY_TEST_STORE_DELAY_MS", 0, TEST_DELAY_MAX_MS, 0));

    std::string pushWarning;
    PxPushStart(server, &pushWarning);
    if (!pushWarning.empty()) Say("warning: " + pushWarning);

    if (const char *codings = std::getenv("PXPROXY_LINK_CODINGS"); codings && *codings) {
        if (!PxParseLinkCodings(codings, &server->linkCodings, &error))
            Say("warning: PXPROXY_LINK_CODINGS: " + error + "; the link keeps this build's codings");
    }
    return GO_ON;
}

// The host process of -H, held so that its end ends the proxy: false when
// it is not running (nobody is left to serve).
bool OpenHost(const PxSwitches &switches, OsHandle *host)
{
    *host = nullptr;
    if (!switches.hasHost) return true;
    OsHandle opened = OsOpenProcess(switches.hostPid);
    // An ended host may still be there to open until its parent reaps it.
    if (opened && OsWaitForSingleObject(opened, 0) == OS_WAIT_OBJECT_0) {
        OsCloseHandle(opened);
        opened = nullptr;
    }
    if (!opened) {
        Say("host process " + std::to_string(switches.hostPid) + " is not running; ending");
        return false;
    }
    *host = opened;
    return true;
}

// The access log, "cache.db" and the listening ports: GO_ON, or the code
// the run ends with (what was opened is closed again).
int OpenAndListen(PxServer *server, OsHandle host)
{
    const PxSwitches &switches = server->switches;
    // -L, else PXPROXY_ACCESS_LOG (for proxies the library starts); off
    // when neither names a file. One that cannot be opened ends the start:
    // a log asked for and silently missing would look like no traffic.
    const char *logEnv = std::getenv("PXPROXY_ACCESS_LOG");
    const std::string logPath = switches.accessLog.set ? switches.accessLog.value : logEnv ? logEnv : "";
    if (!logPath.empty() && !(server->accessLog = PxAccessLogOpen(logPath))) {
        Say("cannot open the access log \"" + logPath + "\"" + Cause());
        OsCloseHandle(host);
        return PX_EXIT_LOG;
    }

    PxSettingsFromSwitches(switches, &server->settings);
    if (!PxCacheOpen(&server->cache, "cache.db", switches.cacheSizeMB, switches.clearCache))
        Say("warning: cannot open or write cache.db in the current directory" + Cause() + "; no cache");

    std::string error;
    if (!PxServerListen(server, &error)) {
        Say(error);
        PxCacheClose(&server->cache);
        OsCloseHandle(host);
        if (server->accessLog) PxAccessLogClose(server->accessLog, ACCESS_LOG_WAIT_MS);
        PxServerDestroy(server);
        return PX_EXIT_LISTEN;
    }
    return GO_ON;
}

// Creates the exit event, which tells the library the proxy is ready, and
// starts serving: PX_EXIT_OK, or the code the run ends with.
int BecomeReady(PxServer *server, const RunTimes &times, OsHandle *exitEvent, Clock::time_point *readyAt)
{
    // SIGINT, SIGTERM and SIGHUP end the proxy as its exit event does.
    server->signalEvent = OsCreateEvent(true, false, nullptr);

    // Created only once the port listens: its existence tells the library
    // that the proxy is ready and running.
    char eventName[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(OsGetCurrentProcessId(), eventName);
    *exitEvent = OsCreateEvent(true, false, eventName);
    *readyAt = Clock::now();
    if (!*exitEvent) {
        Say("cannot create the exit event \"" + std::string(eventName) + "\"" + Cause());
        return PX_EXIT_EVENT;
    }
    if (times.silentAfterMs >= 0) {
        server->heartbeatsFallSilent = true;
        server->silentFrom = *readyAt + std::chrono::milliseconds(times.silentAfterMs);
    }
    // The file grows only now that the proxy is ready; the cache is
    // locked meanwhile, control requests are served.
    std::unique_lock<std::mutex> growing(server->cacheLock);
    server->cacheGrowing.store(true);
    int code = PX_EXIT_OK;
    if (!PxServerStart(server)) {
        Say("cannot start the loop's threads");
        code = PX_EXIT_INTERNAL;
    } else if (PxCacheIsOpen(server->cache) && !PxCacheGrow(&server->cache)) {
        Say("warning: cannot grow cache.db to its size" + Cause() + "; no cache");
    }
    server->cacheGrowing.store(false);
    return code;
}

// Serves until the exit event or a signal is set, the host ends or a
// test's end comes, flushing the counters on their period.
int RunUntilEnd(PxServer *server, const RunTimes &times, OsHandle exitEvent, OsHandle host, Clock::time_point readyAt)
{
    std::vector<OsHandle> handles = {exitEvent};
    for (OsHandle h : {server->signalEvent, host})
        if (h) handles.push_back(h);
    const bool testEnd = times.exitAfterMs >= 0;
    const Clock::time_point exitAt = readyAt + std::chrono::milliseconds(times.exitAfterMs);
    Clock::time_point nextFlush = Clock::now() + std::chrono::milliseconds(times.flushPeriodMs);
    int lastFlush = PX_FLUSH_NOTHING;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (testEnd && now >= exitAt) return PX_EXIT_TEST_END;
        if (now >= nextFlush) {
            FlushStatsSayingFailures(&server->stats, &lastFlush);
            nextFlush = now + std::chrono::milliseconds(times.flushPeriodMs);
        }
        const Clock::time_point until = testEnd && exitAt < nextFlush ? exitAt : nextFlush;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        const uint32_t result = OsWaitForMultipleObjects(static_cast<uint32_t>(handles.size()), handles.data(),
                                                         static_cast<uint32_t>(left));
        if (result == OS_WAIT_TIMEOUT) continue;
        if (result != OS_WAIT_FAILED) return PX_EXIT_OK;
        Say("waiting for the exit event failed" + Cause());
        return PX_EXIT_INTERNAL;
    }
}

// Stops serving, writes the last counters and frees what it can. A server
// whose connections outlived the stop is kept until the process ends.
void End(PxServer *server, OsHandle exitEvent, OsHandle host)
{
    const bool drained = PxServerStop(server, STOP_WAIT_MS);
    // After the stop, so that what the last connections counted goes too.
    FinalStatsFlush(&server->stats);
    {
        std::lock_guard<std::mutex> held(server->cacheLock);
        PxCacheClose(&server->cache);
    }
    OsCloseHandle(exitEvent);
    OsCloseHandle(host);
    // Ends the exchanges the stop cut off, which write their lines.
    PxAccessLog *accessLog = server->accessLog;
    if (drained) {
        PxServerDestroy(server);
        PxLinkEnd(server);
        OsCloseHandle(server->signalEvent);
        delete server;
        g_server = nullptr;
        OsSocketCleanup();
    }
    if (accessLog && !PxAccessLogClose(accessLog, ACCESS_LOG_WAIT_MS))
        Say("warning: the access log's last lines could not be written in time");
}

}  // namespace

int main(int argc, char **argv)
{
    int personCode = 0;
    if (AnswersAPerson(argc, argv, &personCode)) return personCode;
    PxServer *server = g_server = new PxServer;
    RunTimes times;
    int code = Configure(std::vector<std::string>(argv + 1, argv + argc), server, &times);
    if (code != GO_ON) {
        delete server;
        return code;
    }

    uint16_t granted = 0;
    OsSocketStartup(0x0002, &granted);
    OsHandle host = nullptr;
    if (!OpenHost(server->switches, &host)) {
        delete server;
        return PX_EXIT_OK;
    }
    if ((code = OpenAndListen(server, host)) != GO_ON) {
        delete server;
        return code;
    }

    OsHandle exitEvent = nullptr;
    Clock::time_point readyAt;
    code = BecomeReady(server, times, &exitEvent, &readyAt);
    if (code == PX_EXIT_OK) code = RunUntilEnd(server, times, exitEvent, host, readyAt);
    End(server, exitEvent, host);
    return code;
}
