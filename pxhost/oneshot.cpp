// The one-shot subcommands for scripts: each prints its answer and exits
// with EXIT_OK on PXR_OK.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "host.h"

namespace pxhost {

namespace {

// Shown by Help, which adds the exit codes, and passed to UsageError with what was wrong; the
// other usage texts serve the same two ways.
const char CACHE_INFO_USAGE[] = "usage: pxhost cache-info DIR [--json] [--library PATH] [--proxy PATH]\n"
                                "  Cache sizes for the proxy directory DIR, in MB:\n"
                                "    current_mb  the size a start uses: that of DIR's cache.db, else the one\n"
                                "                stored in DIR's settings; 0 when neither, and a start then\n"
                                "                takes 5% of the free disk space, 64 MB at least, 1024 at most\n"
                                "    maximum_mb  the largest size that may be set for DIR (1024 at most)\n"
                                "    default_mb  the size a host suggests to its user: 256 MB with 1 GB or\n"
                                "                more free (less on a fuller disk), or that of an existing\n"
                                "                cache.db; it is not what a start without a size uses\n"
                                "  Reads DIR only: nothing is written there.\n";
const char STATS_USAGE[] = "usage: pxhost stats DIR [--json] [--library PATH] [--proxy PATH]\n"
                           "  The statistics of the proxy directory DIR, as the library reports\n"
                           "  them, decoded into named figures. Reads DIR only: nothing is written\n"
                           "  there. A running host saves its counts every few seconds and when its\n"
                           "  monitor stops, so a restart shows here shortly after it.\n";
const char CLEAR_CACHE_USAGE[] = "usage: pxhost clear-cache DIR [--json] [--library PATH] [--proxy PATH]\n"
                                 "  Clears the cache of the proxy directory DIR: while a proxy started from\n"
                                 "  PATH runs, the primary host is asked to clear it; otherwise the file is\n"
                                 "  wiped here.\n";
const char STATUS_USAGE[] = "usage: pxhost status [DIR | --port N] [--json] [--proxy PATH]\n"
                            "  The status of the proxy that a `pxhost run` started in DIR (found in\n"
                            "  DIR/pxhost.state, with the host's pid, the proxy's start time, uptime\n"
                            "  and restarts), or of the proxy on control port N (default 11523);\n"
                            "  secrets by their length only. Asked only when a process of the\n"
                            "  executable PATH (default: the one DIR's host started, else pxproxy\n"
                            "  beside pxhost) holds the port.\n";

// Kept apart from the usage texts so that the four commands describe their codes in the same
// words.
const char EXIT_CODES[] = "exit codes: 0 PXR_OK; 1 another result (printed by name); 2 bad command\n"
                          "  line; 3 the library could not be loaded or initialised; 4 no proxy\n"
                          "  answered or the port is not the proxy's (status). With --json every\n"
                          "  error is an object {\"event\":\"error\",\"message\":...} on standard output.\n";

int Help(const char *usage)
{
    std::printf("%s%s", usage, EXIT_CODES);
    return EXIT_OK;
}

// The directory and the common options of the three library commands.
int ParseDirectoryCommand(int argc, char **argv, const char *usage, std::string *dir, CommonOptions *options)
{
    // Index 0 is the command's own name. TakeCommonOption gets the index by address, so it can
    // move past an option's value; its answer is negative for a missing value, positive for an
    // option taken and 0 for an argument it leaves to this loop.
    for (int i = 1; i < argc; ++i) {
        int taken = TakeCommonOption(argc, argv, &i, options);
        if (taken < 0) return UsageError(usage, std::string(argv[i]) + " needs a value");
        if (taken > 0) continue;
        // The one free argument is the directory, so a second one is refused just like an unknown
        // option.
        if (argv[i][0] == '-' || !dir->empty()) return UsageError(usage, std::string("unexpected ") + argv[i]);
        *dir = argv[i];
    }
    if (dir->empty()) return UsageError(usage, "the proxy directory is missing");
    // Filled in after the loop, so that a --proxy anywhere on the line wins over the default.
    if (options->proxy.empty()) options->proxy = DefaultProxyPath();
    // Set before the directory is checked, so that a problem with it is already reported in the
    // chosen form.
    SetJsonOutput(options->json);
    std::string problem = DirectoryProblem(*dir);
    if (!problem.empty()) {
        ReportError(problem, {Text("dir", *dir)});
        return EXIT_RESULT;
    }
    return EXIT_OK;
}

namespace fs = std::filesystem;

// A query's private copy of the directory's settings file: the library
// creates the file where it is missing and may rewrite it as it loads it,
// and a query must leave DIR as it found it.
fs::path g_scratch;

// Makes a new folder under the temporary one, copies the settings into it and hands back its path.
// False means that the folder or the copy failed; what was made by then is left to CloseSession.
bool MakeScratchCopy(const std::string &dir, std::string *scratch)
{
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return false;
    // The pid and a random number keep queries running side by side apart. Should the name exist
    // all the same, create_directory returns false and the query gives up rather than share the
    // folder.
    fs::path path = base / ("pxhost-query-" + std::to_string(OsGetCurrentProcessId()) + "-" +
                            std::to_string(std::random_device{}()));
    if (!fs::create_directory(path, ec) || ec) return false;
    // Noted as soon as the folder exists and before the copy, so that CloseSession removes it even
    // when the copy fails.
    g_scratch = path;
    fs::path settings = fs::path(dir) / "zuvkelda.bin";
    // A directory without settings is no error: exists then answers false and leaves ec clear, and
    // the scratch folder stays empty.
    if (fs::exists(settings, ec)) fs::copy_file(settings, path / "zuvkelda.bin", ec);
    *scratch = path.string();
    return !ec;
}

// Reports a library call's result by name and code, and returns EXIT_RESULT so that a caller can
// report, close and return in one statement. With a reason the line reads "CALL answered NAME:
// reason".
int Failed(const char *call, PXResult r, const std::string &why = "")
{
    ReportError(std::string(call) + " answered " + ResultName(r) + (why.empty() ? "" : ": " + why),
                {Text("call", call), Text("result", ResultName(r)), Number("code", r)});
    return EXIT_RESULT;
}

// Each way out after a successful OpenSession must pass through here. The library is closed first,
// because the folder removed next may be the one it was loaded from. The given code comes back
// unchanged; a failed removal is ignored and does not alter the exit code.
int CloseSession(int code)
{
    g_razova.PXUninitialize();
    std::error_code ec;
    if (!g_scratch.empty()) fs::remove_all(g_scratch, ec);
    return code;
}

// A non-primary instance with the directory's settings loaded: never the
// one that clears a running proxy's cache itself, whatever else runs. A
// read-only query loads a private copy of them.
int OpenSession(const CommonOptions &options, const std::string &dir, bool readOnly)
{
    if (!LoadLibrary(options.library)) return EXIT_LIBRARY;
    PXResult r = g_razova.PXInitialize(0);
    if (r != PXR_OK) {
        // The code Failed returns is dropped on purpose: a library that does not initialise exits
        // with EXIT_LIBRARY, not EXIT_RESULT.
        Failed("PXInitialize", r, InitializeProblem(false));
        return EXIT_LIBRARY;
    }
    if (!InitCompletions(nullptr)) {
        // Nothing but the library is open at this point, so there is no scratch folder to remove
        // yet.
        g_razova.PXUninitialize();
        return EXIT_LIBRARY;
    }
    // Stays the real directory unless a read-only query swaps in the copy's path.
    std::string loaded = dir;
    if (readOnly && !MakeScratchCopy(dir, &loaded)) {
        ReportError("no scratch folder for a copy of " + dir + "'s settings in the temporary folder");
        return CloseSession(EXIT_RESULT);
    }
    r = g_razova.PXInitSync("", options.proxy.c_str(), loaded.c_str());
    if (r != PXR_OK) {
        std::error_code ec;
        bool writable = readOnly || fs::status(dir, ec).permissions() != fs::perms::none;
        return CloseSession(Failed("PXInitSync", r,
                                   "the settings file in " + dir + " could not be read or created" +
                                       (writable ? "" : " (the folder is not writable)")));
    }
    return EXIT_OK;
}

}  // namespace

// Combines two sources: the current size comes from the copied settings, corrected by the real
// cache file, while the maximum and default are asked for DIR itself. Any failed call ends the
// command before anything is printed, so a script gets all three figures or none.
int CacheInfoCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) return Help(CACHE_INFO_USAGE);
    std::string dir;
    CommonOptions options;
    // EXIT_OK is 0, so a code other than 0 is a reason to stop and is returned as it is. Help has
    // been dealt with before, so it needs no directory.
    if (int rc = ParseDirectoryCommand(argc, argv, CACHE_INFO_USAGE, &dir, &options)) return rc;
    if (int rc = OpenSession(options, dir, true)) return rc;
    int32_t current = 0, maximum = 0;
    uint32_t suggested = 0;
    PXResult r = g_razova.PXGetCacheSizeSync(&current);
    if (r != PXR_OK) return CloseSession(Failed("PXGetCacheSizeSync", r));
    // The settings were loaded from a copy; the cache file, as the library
    // would on loading DIR itself, decides over the stored size.
    std::error_code ec;
    // Without a cache.db this sets ec and the stored size stands.
    uintmax_t cacheBytes = fs::file_size(fs::path(dir) / "cache.db", ec);
    // Works on the low 32 bits of the file's size, shifted down to whole MB: 268435456 bytes give
    // 256. A file under 1 MB gives 0 and leaves the stored size in place, as does a low half of
    // all ones.
    if (!ec && (cacheBytes & 0xFFFFFFFFu) != 0xFFFFFFFFu && ((cacheBytes & 0xFFFFFFFFu) >> 20) > 0)
        current = static_cast<int32_t>((cacheBytes & 0xFFFFFFFFu) >> 20);
    r = g_razova.PXGetMaxCacheSizeSync(dir.c_str(), &maximum);
    if (r != PXR_OK) return CloseSession(Failed("PXGetMaxCacheSizeSync", r));
    r = g_razova.PXGetDefaultCacheSizeSync(dir.c_str(), &suggested);
    if (r != PXR_OK) return CloseSession(Failed("PXGetDefaultCacheSizeSync", r));
    Emit("cache-info",
         "current_mb=" + std::to_string(current) + " maximum_mb=" + std::to_string(maximum) +
             " default_mb=" + std::to_string(suggested),
         {Text("result", "PXR_OK"), Number("current_mb", current), Number("maximum_mb", maximum),
          Number("default_mb", suggested)});
    return CloseSession(EXIT_OK);
}

// Reads the statistics text through a session on a private copy of the settings, then prints it as
// a line or as fields. A text that does not parse is reported with its content and ends in
// EXIT_RESULT.
int StatsCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) return Help(STATS_USAGE);
    std::string dir;
    CommonOptions options;
    if (int rc = ParseDirectoryCommand(argc, argv, STATS_USAGE, &dir, &options)) return rc;
    if (int rc = OpenSession(options, dir, true)) return rc;
    std::string text;
    PXResult r = ReadStatsText(&text);
    // Named after the library's call rather than the helper, since that is where the result comes
    // from.
    if (r != PXR_OK) return CloseSession(Failed("PXGetStatsBufferSync", r));
    std::vector<Statistic> stats;
    if (!ParseStatsText(text, &stats)) {
        ReportError("the statistics text " + Readable(text) + " is not one of pairs",
                    {Text("call", "PXGetStatsBufferSync"), Text("text", text)});
        return CloseSession(EXIT_RESULT);
    }
    Fields fields = StatsFields(text, stats);
    // Put in front so that the result leads the fields, as in the other commands' answers.
    fields.insert(fields.begin(), Text("result", "PXR_OK"));
    Emit("stats", StatsLine(stats), fields);
    return CloseSession(EXIT_OK);
}

int ClearCacheCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) return Help(CLEAR_CACHE_USAGE);
    std::string dir;
    CommonOptions options;
    if (int rc = ParseDirectoryCommand(argc, argv, CLEAR_CACHE_USAGE, &dir, &options)) return rc;
    // Not read-only: clearing has to act on DIR itself, so the library loads the real directory
    // and not a copy.
    if (int rc = OpenSession(options, dir, false)) return rc;
    // Made ready before the call, since the answer may come while PXClearCache is still running.
    // The call is an argument of AwaitCompletion, so it is made first and its immediate result
    // goes into the wait.
    ExpectCompletion();
    Answer a = AwaitCompletion(g_razova.PXClearCache(Completion()), 110000);
    // No answer in time is told apart from a result: there is no code to name, so Failed is not
    // used, though the exit code is the same.
    if (!a.answered) {
        ReportError("PXClearCache: no answer", {Text("call", "PXClearCache"), Text("result", "no answer")});
        return CloseSession(EXIT_RESULT);
    }
    if (a.result != PXR_OK) return CloseSession(Failed("PXClearCache", a.result));
    Emit("clear-cache", "clear-cache: PXR_OK", {Text("result", "PXR_OK")});
    return CloseSession(EXIT_OK);
}

// Works without loading the library: it finds the port, asks the proxy over it and adds what the
// host's record knows. That is why it parses its own options, and --library is refused here as
// unexpected.
int StatusCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) return Help(STATUS_USAGE);
    // 0 means that no port was given, which the checks below rely on; an explicit --port 0 is
    // therefore refused.
    uint16_t port = 0;
    bool json = false;
    std::string dir, proxy;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--port") == 0) {
            // The bound is tested before the index moves, so a --port at the end of the line does
            // not read past argv.
            if (i + 1 >= argc || !ParsePort(argv[++i], &port) || port == 0)
                return UsageError(STATUS_USAGE, "--port needs a port from 1 to 65535");
        } else if (std::strcmp(argv[i], "--proxy") == 0) {
            if (i + 1 >= argc) return UsageError(STATUS_USAGE, "--proxy needs a value");
            proxy = argv[++i];
        } else if (argv[i][0] != '-' && dir.empty()) {
            dir = argv[i];
        } else {
            return UsageError(STATUS_USAGE, std::string("unexpected ") + argv[i]);
        }
    }
    if (!dir.empty() && port != 0) return UsageError(STATUS_USAGE, "DIR and --port exclude each other");
    SetJsonOutput(json);
    HostRecord record;
    // A directory that fails the check and a record that cannot be read both end in EXIT_NO_PROXY,
    // as either way there is no proxy to ask.
    if (!dir.empty()) {
        std::string error = DirectoryProblem(dir);
        if (error.empty()) ReadHostRecord(dir, &record, &error);
        if (!error.empty()) {
            ReportError(error, {Text("dir", dir)});
            return EXIT_NO_PROXY;
        }
        port = record.port;
        // An explicit --proxy wins over the executable named in the record.
        if (proxy.empty()) proxy = record.proxy;
    }
    // Reached with 0 when neither DIR nor --port gave a port.
    if (port == 0) port = 11523;
    // Has to come before ReadProxyStatus, so that the path is known when the port's holder is
    // checked.
    if (!proxy.empty()) SetTrustedProxy(proxy);
    uint16_t granted = 0;
    // No library session is opened in this command, so it starts the sockets itself before the
    // request.
    OsSocketStartup(0x0002, &granted);
    StatusItems items;
    std::string error;
    if (!ReadProxyStatus(port, &items, &error)) {
        ReportError(error, {Number("port", port)});
        return EXIT_NO_PROXY;
    }
    // The printed list is kept apart from the raw answer, which is still needed below to look up
    // the pids.
    StatusItems shown = ShownStatus(items);
    // Each insertion goes to the front, so the last one made is printed first: the host's items,
    // then control_port, pxhost_version and the proxy's own items.
    shown.insert(shown.begin(),
                 {"pxhost_version", std::to_string(RAZOVA_VERSION_MAJOR) + "." + std::to_string(RAZOVA_VERSION_MINOR) +
                                        "." + std::to_string(RAZOVA_VERSION_PATCH)});
    shown.insert(shown.begin(), {"control_port", std::to_string(port)});
    if (!dir.empty()) {
        // What the host knows and the proxy cannot: its own pid, since when
        // this proxy runs and how many came before it.
        int64_t now = UnixTimeMs();
        // The record may describe another proxy than the one that answered, for instance just
        // after a restart. Its start time would then give a wrong uptime, so the start and uptime
        // items are left out unless the pids agree.
        bool sameProxy = StatusValue(items, "pid") == std::to_string(record.proxyPid);
        StatusItems host = {{"dir", dir}};
        // The proxy tells the pid of the host it watches; an older one may not.
        if (StatusValue(items, "host_pid").empty()) host.push_back({"host_pid", std::to_string(record.hostPid)});
        host.insert(host.end(),
                    {{"host_started", IsoTime(record.hostStartedMs)}, {"restarts", std::to_string(record.restarts)}});
        if (sameProxy && record.proxyStartedMs > 0) {
            host.push_back({"proxy_started", IsoTime(record.proxyStartedMs)});
            // Whole seconds, rounded down: 90500 ms give 90. The item after it shows the same span
            // through Duration.
            host.push_back({"uptime_s", std::to_string((now - record.proxyStartedMs) / 1000)});
            host.push_back({"uptime", Duration((now - record.proxyStartedMs) / 1000)});
        }
        shown.insert(shown.begin(), host.begin(), host.end());
    }
    // JSON gives each item as a field and leaves the escaping to the output; the plain form
    // escapes by hand.
    if (json) {
        Fields fields;
        for (const auto &item : shown) fields.push_back(StatusField(item.first, item.second));
        Emit("status", "", fields);
    } else {
        // Escaped as the proxy sends them, so that every item stays one line.
        for (const auto &item : shown) {
            // A backslash is doubled as well as the line ends being replaced, so a reader can tell
            // an escaped newline from a backslash followed by an n in the value.
            std::string value;
            for (char c : item.second)
                value += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
            std::printf("%s=%s\n", item.first.c_str(), value.c_str());
        }
    }
    return EXIT_OK;
}

}  // namespace pxhost
