// pxhost events DIR: follows, from another shell, the events that a
// `pxhost run` in DIR writes to DIR/pxhost.events, as lines with their time
// and the host's pid, or as the JSON objects themselves.
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <string>

#include "host.h"

namespace pxhost {

namespace {

const char EVENTS_USAGE[] = "usage: pxhost events DIR [--json] [--no-follow]\n"
                            "  Prints the events of the last `pxhost run` in DIR from its start, each\n"
                            "  with its time (UTC) and the host's pid, then follows new ones until\n"
                            "  that host ends, Ctrl+C or SIGTERM (--no-follow: stops at the end of\n"
                            "  what is there). --json prints the stored objects unchanged: event,\n"
                            "  time, time_ms, host_pid, the event's own fields and its line.\n"
                            "exit codes: 0 the events were shown; 1 DIR holds no events file;\n"
                            "  2 bad command line.\n";

// The value of a text field of one stored object, as pxhost wrote it.
std::string TextField(const std::string &object, const std::string &key)
{
    const std::string marker = "\"" + key + "\":\"";
    size_t at = object.find(marker);
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + marker.size(); i < object.size() && object[i] != '"'; ++i) {
        if (object[i] == '\\' && i + 1 < object.size()) {
            char c = object[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += object[i];
        }
    }
    return out;
}

std::string NumberField(const std::string &object, const std::string &key)
{
    const std::string marker = "\"" + key + "\":";
    size_t at = object.find(marker);
    if (at == std::string::npos) return "";
    size_t from = at + marker.size(), to = object.find_first_of(",}", from);
    return object.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void Show(const std::string &object, bool json)
{
    if (json) {
        Emit("", object, {});
        return;
    }
    Emit("",
         TextField(object, "time") + " pxhost[" + NumberField(object, "host_pid") + "]: " + TextField(object, "line"),
         {});
}

}  // namespace

int EventsCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        std::fputs(EVENTS_USAGE, stdout);
        return EXIT_OK;
    }
    std::string dir;
    bool json = false, follow = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) json = true;
        else if (std::strcmp(argv[i], "--no-follow") == 0) follow = false;
        else if (argv[i][0] != '-' && dir.empty()) dir = argv[i];
        else return UsageError(EVENTS_USAGE, std::string("unexpected ") + argv[i]);
    }
    if (dir.empty()) return UsageError(EVENTS_USAGE, "the proxy directory is missing");
    SetJsonOutput(json);
    const std::string path = JoinDir(dir, EVENTS_FILE_NAME);
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        ReportError("no events in " + dir + ": " + path + ": " + std::strerror(errno) + "; `pxhost run --dir " + dir +
                        "` writes them",
                    {Text("dir", dir)});
        return EXIT_RESULT;
    }
    // The stored objects are shown as they are, never wrapped again.
    SetJsonOutput(false);
    OsHandle interrupt = OsCreateEvent(true, false, nullptr);
    if (follow && (!interrupt || !OsWatchInterrupts(interrupt) || !WatchHangups())) {
        ReportError("cannot watch for interrupts");
        return EXIT_LIBRARY;
    }
    std::string pending;  // read, not yet a whole line
    long offset = 0;      // where the next read starts
    int idle = 0;
    for (;;) {
        char buffer[8192];
        std::fseek(file, 0, SEEK_END);
        long size = std::ftell(file);
        if (size < offset) {
            // A new run truncated the file: its events from the start.
            offset = 0;
            pending.clear();
        }
        std::fseek(file, offset, SEEK_SET);
        size_t n = std::fread(buffer, 1, sizeof buffer, file);
        offset += static_cast<long>(n);
        pending.append(buffer, n);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty()) continue;
            Show(line, json);
            if (OutputGone()) return EXIT_OK;
            if (follow && line.compare(0, 24, "{\"event\":\"uninitialized\"") == 0) return EXIT_OK;
        }
        if (n == sizeof buffer) continue;
        if (!follow) return EXIT_OK;
        HostRecord record;
        std::string error;
        // Without a host, a little while for one that is starting (its
        // record comes once its proxy is up), then the end.
        if (n > 0 || ReadHostRecord(dir, &record, &error)) idle = 0;
        else if (++idle > 40) return EXIT_OK;
        // Polled: a file on any file system, and no reader of it woken.
        if (OsWaitForSingleObject(interrupt, 250) == OS_WAIT_OBJECT_0) return EXIT_OK;
    }
}

}  // namespace pxhost
