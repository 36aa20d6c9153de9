// pxproxy: takes its settings from the switches, holds "cache.db", listens
// on 127.0.0.1 at the control port, then creates its exit event and runs
// until that event is set or its host process has ended.
#include <cstdio>
#include <cstdlib>

#include "contract/exit_event.h"
#include "pxproxy.h"

namespace {

// How long the stop may wait for connections still being served; the
// library waits 5000 ms for the whole process.
const uint32_t STOP_WAIT_MS = 1000;

// How often the counters go to "zuvkelda.bin"; the environment variable
// PXPROXY_STATS_FLUSH_MS may set another period (tests shorten it).
const uint32_t STATS_FLUSH_MS = 5000;
const int64_t STATS_FLUSH_MAX_MS = 3600000;
// At the end the library may hold the file for a moment: a few more tries.
const int EXIT_FLUSH_TRIES = 10;
const uint32_t EXIT_FLUSH_RETRY_MS = 20;

// Kept until the process ends if a connection outlives the stop.
PxServer *g_server = nullptr;

void Say(const std::string &text) { std::fprintf(stderr, "pxproxy: %s\n", text.c_str()); }

uint32_t StatsFlushPeriod()
{
    const char *text = std::getenv("PXPROXY_STATS_FLUSH_MS");
    if (!text || !*text) return STATS_FLUSH_MS;
    int64_t ms = 0;
    if (PxParseInteger(text, &ms) && ms >= 1 && ms <= STATS_FLUSH_MAX_MS) return static_cast<uint32_t>(ms);
    Say(std::string("warning: PXPROXY_STATS_FLUSH_MS \"") + text + "\" is not a period of 1.." +
        std::to_string(STATS_FLUSH_MAX_MS) + " ms; " + std::to_string(STATS_FLUSH_MS) + " is used");
    return STATS_FLUSH_MS;
}

void FinalStatsFlush(PxStats *stats)
{
    int result = PxFlushStats(stats);
    for (int i = 1; i < EXIT_FLUSH_TRIES && result == PX_FLUSH_BUSY; ++i) {
        OsSleep(EXIT_FLUSH_RETRY_MS);
        result = PxFlushStats(stats);
    }
    // A missing or invalid file is the library's to make; nothing to say.
    if (result == PX_FLUSH_BUSY || result == PX_FLUSH_FAILED)
        Say(std::string("warning: the counters could not be added to zuvkelda.bin (") + PxStatsFlushName(result) +
            ")");
}

}  // namespace

int main(int argc, char **argv)
{
    PxServer *server = g_server = new PxServer;
    std::vector<std::string> warnings;
    std::string error;
    if (PxParseSwitches(std::vector<std::string>(argv + 1, argv + argc), &server->switches, &warnings, &error) != 0) {
        Say(error);
        std::fputs(PxUsageText(), stderr);
        delete server;
        return PX_EXIT_USAGE;
    }
    for (const std::string &w : warnings) Say("warning: " + w);
    const PxSwitches &switches = server->switches;
    const uint32_t flushPeriod = StatsFlushPeriod();

    uint16_t granted = 0;
    OsSocketStartup(0x0002, &granted);

    OsHandle host = nullptr;
    if (switches.hasHost) {
        host = OsOpenProcess(switches.hostPid);
        if (!host) {
            // The host is gone (or never was): nobody is left to serve.
            Say("host process " + std::to_string(switches.hostPid) + " is not running; ending");
            delete server;
            return PX_EXIT_OK;
        }
    }

    PxSettingsFromSwitches(switches, &server->settings);
    if (!PxCacheOpen(&server->cache, "cache.db", switches.cacheSizeMB, switches.clearCache)) Say("warning: cannot open or write cache.db in the current directory; no cache");

    if (!PxServerListen(server, &error)) {
        Say(error);
        PxCacheClose(&server->cache);
        OsCloseHandle(host);
        delete server;
        return PX_EXIT_LISTEN;
    }

    // Created only once the port listens: its existence tells the library
    // that the proxy is ready and running.
    char eventName[EXIT_EVENT_NAME_SIZE];
    FormatExitEventName(OsGetCurrentProcessId(), eventName);
    OsHandle exitEvent = OsCreateEvent(true, false, eventName);
    int code = PX_EXIT_OK;
    if (!exitEvent) {
        Say("cannot create the exit event \"" + std::string(eventName) + "\" (error " + std::to_string(OsGetLastError()) + ")");
        code = PX_EXIT_EVENT;
    } else {
        // The file grows only now that the proxy is ready; the cache is
        // locked meanwhile, control requests are served.
        std::unique_lock<std::mutex> growing(server->cacheLock);
        if (!PxServerStart(server)) {
            Say("cannot start the accepting thread");
            code = PX_EXIT_INTERNAL;
        } else if (PxCacheIsOpen(server->cache) && !PxCacheGrow(&server->cache)) {
            Say("warning: cannot grow cache.db to its size; no cache");
        }
    }
    if (code == PX_EXIT_OK) {
        OsHandle handles[2] = {exitEvent, host};
        uint32_t result;
        while ((result = OsWaitForMultipleObjects(host ? 2 : 1, handles, flushPeriod)) == OS_WAIT_TIMEOUT)
            PxFlushStats(&server->stats);
        if (result == OS_WAIT_FAILED) {
            Say("waiting for the exit event failed (error " + std::to_string(OsGetLastError()) + ")");
            code = PX_EXIT_INTERNAL;
        }
    }

    bool drained = PxServerStop(server, STOP_WAIT_MS);
    // After the stop, so that what the last connections counted goes too.
    FinalStatsFlush(&server->stats);
    {
        std::lock_guard<std::mutex> held(server->cacheLock);
        PxCacheClose(&server->cache);
    }
    OsCloseHandle(exitEvent);
    OsCloseHandle(host);
    if (drained) {
        if (server->listener != OS_INVALID_SOCKET) OsCloseSocket(server->listener);
        delete server;
        g_server = nullptr;
        OsSocketCleanup();
    }
    return code;
}
