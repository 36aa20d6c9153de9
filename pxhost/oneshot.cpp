// The one-shot subcommands for scripts: each prints its answer and exits
// with EXIT_OK on PXR_OK.
#include <cstdio>
#include <cstring>

#include "host.h"

namespace pxhost {

namespace {

const char CACHE_INFO_USAGE[] =
    "usage: pxhost cache-info DIR [--json] [--library PATH] [--proxy PATH]\n"
    "  The cache size in force for the proxy directory DIR, the largest\n"
    "  allowed and the suggested default, in MB.\n";
const char STATS_USAGE[] =
    "usage: pxhost stats DIR [--json] [--library PATH] [--proxy PATH]\n"
    "  The statistics of the proxy directory DIR, as the library reports\n"
    "  them, decoded into named figures.\n";
const char CLEAR_CACHE_USAGE[] =
    "usage: pxhost clear-cache DIR [--json] [--library PATH] [--proxy PATH]\n"
    "  Clears the cache of the proxy directory DIR: while a proxy started from\n"
    "  PATH runs, the primary host is asked to clear it; otherwise the file is\n"
    "  wiped here.\n";
const char STATUS_USAGE[] =
    "usage: pxhost status [--port N] [--json] [--proxy PATH]\n"
    "  The status of the proxy on control port N (default 11523), secrets by\n"
    "  their length only; asked only when a process started from PATH (default:\n"
    "  pxproxy beside pxhost) holds the port.\n";

const char EXIT_CODES[] =
    "exit codes: 0 PXR_OK; 1 another result (printed by name); 2 bad command\n"
    "  line; 3 the library could not be loaded or initialised; 4 no proxy\n"
    "  answered or the port is not the proxy's (status).\n";

int Help(const char *usage)
{
    std::printf("%s%s", usage, EXIT_CODES);
    return EXIT_OK;
}

// The directory and the common options of the three library commands.
int ParseDirectoryCommand(int argc, char **argv, const char *usage, std::string *dir, CommonOptions *options)
{
    for (int i = 1; i < argc; ++i) {
        int taken = TakeCommonOption(argc, argv, &i, options);
        if (taken < 0) return UsageError(usage, std::string(argv[i]) + " needs a value");
        if (taken > 0) continue;
        if (argv[i][0] == '-' || !dir->empty()) return UsageError(usage, std::string("unexpected ") + argv[i]);
        *dir = argv[i];
    }
    if (dir->empty()) return UsageError(usage, "the proxy directory is missing");
    if (options->proxy.empty()) options->proxy = DefaultProxyPath();
    SetJsonOutput(options->json);
    return EXIT_OK;
}

// A non-primary instance with the directory's settings loaded: never the
// one that clears a running proxy's cache itself, whatever else runs.
int OpenSession(const CommonOptions &options, const std::string &dir)
{
    if (!LoadLibrary(options.library)) return EXIT_LIBRARY;
    PXResult r = g_razova.PXInitialize(0);
    if (r != PXR_OK) {
        std::fprintf(stderr, "pxhost: PXInitialize answered %s\n", ResultName(r).c_str());
        return EXIT_LIBRARY;
    }
    if (!InitCompletions(nullptr)) {
        g_razova.PXUninitialize();
        return EXIT_LIBRARY;
    }
    r = g_razova.PXInitSync("", options.proxy.c_str(), dir.c_str());
    if (r != PXR_OK) {
        Emit("error", "PXInitSync: " + ResultName(r),
             {Text("call", "PXInitSync"), Text("result", ResultName(r)), Number("code", r)});
        g_razova.PXUninitialize();
        return EXIT_RESULT;
    }
    return EXIT_OK;
}

int CloseSession(int code)
{
    g_razova.PXUninitialize();
    return code;
}

int Failed(const char *call, PXResult r)
{
    Emit("error", std::string(call) + ": " + ResultName(r),
         {Text("call", call), Text("result", ResultName(r)), Number("code", r)});
    return EXIT_RESULT;
}

}  // namespace

int CacheInfoCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) return Help(CACHE_INFO_USAGE);
    std::string dir;
    CommonOptions options;
    if (int rc = ParseDirectoryCommand(argc, argv, CACHE_INFO_USAGE, &dir, &options)) return rc;
    if (int rc = OpenSession(options, dir)) return rc;
    int32_t current = 0, maximum = 0;
    uint32_t suggested = 0;
    PXResult r = g_razova.PXGetCacheSizeSync(&current);
    if (r != PXR_OK) return CloseSession(Failed("PXGetCacheSizeSync", r));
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

int StatsCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) return Help(STATS_USAGE);
    std::string dir;
    CommonOptions options;
    if (int rc = ParseDirectoryCommand(argc, argv, STATS_USAGE, &dir, &options)) return rc;
    if (int rc = OpenSession(options, dir)) return rc;
    std::string text;
    PXResult r = ReadStatsText(&text);
    if (r != PXR_OK) return CloseSession(Failed("PXGetStatsBufferSync", r));
    std::vector<Statistic> stats;
    if (!ParseStatsText(text, &stats)) {
        Emit("error", "the statistics text " + Readable(text) + " is not one of pairs",
             {Text("call", "PXGetStatsBufferSync"), Text("text", text)});
        return CloseSession(EXIT_RESULT);
    }
    Fields fields = StatsFields(text, stats);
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
    if (int rc = OpenSession(options, dir)) return rc;
    ExpectCompletion();
    Answer a = AwaitCompletion(g_razova.PXClearCache(Completion()), 110000);
    if (!a.answered) {
        Emit("error", "PXClearCache: no answer", {Text("call", "PXClearCache"), Text("result", "no answer")});
        return CloseSession(EXIT_RESULT);
    }
    if (a.result != PXR_OK) return CloseSession(Failed("PXClearCache", a.result));
    Emit("clear-cache", "clear-cache: PXR_OK", {Text("result", "PXR_OK")});
    return CloseSession(EXIT_OK);
}

int StatusCommand(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) return Help(STATUS_USAGE);
    uint16_t port = 11523;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--port") == 0) {
            if (i + 1 >= argc || !ParsePort(argv[++i], &port) || port == 0)
                return UsageError(STATUS_USAGE, "--port needs a port from 1 to 65535");
        } else if (std::strcmp(argv[i], "--proxy") == 0) {
            if (i + 1 >= argc) return UsageError(STATUS_USAGE, "--proxy needs a value");
            SetTrustedProxy(argv[++i]);
        } else {
            return UsageError(STATUS_USAGE, std::string("unexpected ") + argv[i]);
        }
    }
    SetJsonOutput(json);
    uint16_t granted = 0;
    OsSocketStartup(0x0002, &granted);
    StatusItems items;
    std::string error;
    if (!ReadProxyStatus(port, &items, &error)) {
        std::fprintf(stderr, "pxhost: %s\n", error.c_str());
        return EXIT_NO_PROXY;
    }
    StatusItems shown = ShownStatus(items);
    if (json) {
        Fields fields;
        for (const auto &item : shown) fields.push_back(Text(item.first, item.second));
        Emit("status", "", fields);
    } else {
        // Escaped as the proxy sends them, so that every item stays one line.
        for (const auto &item : shown) {
            std::string value;
            for (char c : item.second)
                value += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
            std::printf("%s=%s\n", item.first.c_str(), value.c_str());
        }
    }
    return EXIT_OK;
}

}  // namespace pxhost
