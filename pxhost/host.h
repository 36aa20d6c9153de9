// What pxhost's parts share: the loaded library, the wait for a callback,
// output as readable lines or JSON objects, statistics texts and the
// proxy's status.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "razova/razova_loader.h"
#include "razova/razova_names.h"

namespace pxhost {

// Exit codes of every subcommand (documented in --help).
enum ExitCode {
    EXIT_OK = 0,        // every call answered PXR_OK
    EXIT_RESULT = 1,    // a call answered another result (printed by name), or a demo step failed
    EXIT_USAGE = 2,     // bad command line
    EXIT_LIBRARY = 3,   // the library could not be loaded or initialised
    EXIT_NO_PROXY = 4,  // no proxy answered on the control port
};

// ---------------------------------------------------------------------------
// Names.
std::string ResultName(int32_t result);      // "PXR_OK"; "result 99" for an unknown value
std::string MonitorEventName(int32_t code);  // "PROXY_EXITED"; "event 9" for an unknown value
const char *MonitorKindName(int32_t kind);   // "fault" (1) or "recovery" (0)

// ---------------------------------------------------------------------------
// Output. One line per answer or event, or with --json one JSON object.
struct Field {
    std::string key;
    std::string value;
    bool number;
};
typedef std::vector<Field> Fields;
Field Text(const std::string &key, const std::string &value);
Field Number(const std::string &key, int64_t value);
// A decimal as written in a statistics text ("0.75", "3."), as a JSON number.
Field Decimal(const std::string &key, const std::string &value);

void SetJsonOutput(bool on);
// Prints `line` (readable form) or the object {"event": event, fields...},
// whole, on standard output; safe from any thread.
void Emit(const char *event, const std::string &line, const Fields &fields);
std::string JsonObject(const char *event, const Fields &fields);
// True once standard output's reader went away (EPIPE): callers wind down.
bool OutputGone();
// An error: with --json the object {"event":"error","message":...} on
// standard output, else "pxhost: MESSAGE" on standard error.
void ReportError(const std::string &message, const Fields &fields = {});
// From now on every event is also appended, with its time and pxhost's pid,
// to this file (truncated first) as one JSON object a line.
bool OpenEventsFile(const std::string &path);
void CloseEventsFile();
std::string JsonQuote(const std::string &text);
// Quotes a value for a readable line when it is empty or holds white space,
// a quote, a back-slash or a line break (escaped then).
std::string Readable(const std::string &value);

// ---------------------------------------------------------------------------
// The library, loaded through the loader by ordinal.
extern RAZovaLibrary g_razova;
// Loads the library (empty path: beside pxhost, then the default name) and
// starts sockets; prints why on standard error when it fails.
bool LoadLibrary(const std::string &path);
std::string ExecutableDirectory();
std::string DefaultProxyPath();

// Waits for the completion callback of one asynchronous call at a time.
struct Answer {
    int32_t result;
    int32_t value;
    bool answered;  // false: no callback within the wait, or interrupted
};
// Creates the wait's event; `interrupt` (may be null) ends a wait early.
bool InitCompletions(OsHandle interrupt);
// The callback to hand to the next asynchronous call.
PXCompletionCallback Completion();
// Before the call: forget an earlier answer.
void ExpectCompletion();
// After the call returned `called`: its immediate refusal, or the callback's answer.
Answer AwaitCompletion(PXResult called, uint32_t timeoutMs);

// ---------------------------------------------------------------------------
// Statistics texts: pairs "<id,value>".
struct Statistic {
    int32_t id;
    std::string name;   // restarts, heartbeat_failures, compression_savings, bytes_saved, cache_hit_ratio
    std::string value;  // as the text gives it
};
// PXGetStatsBufferSync, the buffer given back whatever the result.
PXResult ReadStatsText(std::string *text);
// False when the text is not a sequence of pairs.
bool ParseStatsText(const std::string &text, std::vector<Statistic> *out);
// The figures of a text as fields (and the text itself), and as a line.
Fields StatsFields(const std::string &text, const std::vector<Statistic> &stats);
std::string StatsLine(const std::vector<Statistic> &stats);

// ---------------------------------------------------------------------------
// The proxy's own status on its control port, one item per line.
typedef std::vector<std::pair<std::string, std::string>> StatusItems;
// The executable whose processes may answer the status (default: the proxy
// beside pxhost).
void SetTrustedProxy(const std::string &proxyPath);
// Reads and decodes the status; false with *error set when no proxy answered
// or the port is held by a process that is not the proxy's. *roundTrip
// (when given): seconds from the request sent to the whole answer.
bool ReadProxyStatus(uint16_t port, StatusItems *items, std::string *error, double *roundTrip = nullptr);
// The value of one item, empty when absent.
std::string StatusValue(const StatusItems &items, const std::string &key);
// The items a person or a script is shown: the client cookie by its length
// only (the proxy already shows the session credentials so).
StatusItems ShownStatus(const StatusItems &items);
// One item as a JSON field: figures as numbers, texts as texts.
Field StatusField(const std::string &key, const std::string &value);

// The command line of the proxy with that process id, for a person to read:
// arguments quoted where needed, the client cookie (-a) by its length only.
bool ProxyCommandLine(uint32_t processId, std::string *line);

// ---------------------------------------------------------------------------
// What `pxhost run` keeps beside the settings file for other shells.
extern const char RECORD_FILE_NAME[];  // pxhost.state: where its proxy listens
extern const char EVENTS_FILE_NAME[];  // pxhost.events: its events, JSON lines
struct HostRecord {
    uint32_t hostPid = 0;
    uint16_t port = 0;
    uint32_t proxyPid = 0;
    std::string proxy;
    int64_t hostStartedMs = 0;   // Unix time in ms
    int64_t proxyStartedMs = 0;  // when this host saw the proxy's pid first
    int32_t restarts = 0;        // proxies after the first one, whoever started them
};
bool WriteHostRecord(const std::string &dir, const HostRecord &record);
// False with *error set when there is none or its host has ended.
bool ReadHostRecord(const std::string &dir, HostRecord *record, std::string *error);
void RemoveHostRecord(const std::string &dir);

std::string JoinDir(const std::string &dir, const char *name);
int64_t UnixTimeMs();
std::string IsoTime(int64_t unixMs);    // 2026-01-31T12:00:00.000Z
std::string Duration(int64_t seconds);  // "1h 2min 3s"
bool ProcessRunning(uint32_t processId);

// Causes a person can act on, empty when none is found: a proxy directory
// that is missing or not one, the runtime folder of the named objects
// (POSIX) refused for its mode or owner, and so why PXInitialize failed.
std::string DirectoryProblem(const std::string &dir);
std::string RuntimeFolderProblem();
std::string InitializeProblem(bool primary);

void IgnoreBrokenPipes();
// After OsWatchInterrupts: SIGHUP too sets the interrupt (POSIX).
bool WatchHangups();
// Colour on that stream: a terminal, NO_COLOR unset or empty, TERM not dumb.
bool ColourWanted(int stream);

// ---------------------------------------------------------------------------
// Subcommands: argv from the subcommand's name on.
int RunCommand(int argc, char **argv);
int DemoCommand(int argc, char **argv);
int CacheInfoCommand(int argc, char **argv);
int StatsCommand(int argc, char **argv);
int ClearCacheCommand(int argc, char **argv);
int StatusCommand(int argc, char **argv);
int EventsCommand(int argc, char **argv);

// Options shared by the subcommands; a recognised option advances *i.
struct CommonOptions {
    std::string library;
    std::string proxy;
    bool json = false;
};
// 1: taken, 0: not a common option, -1: its value is missing.
int TakeCommonOption(int argc, char **argv, int *i, CommonOptions *options);
bool ParsePort(const char *text, uint16_t *port);
bool ParseInt(const char *text, int32_t *value);
// Prints "pxhost NAME: WHY" and the subcommand's usage on standard error.
int UsageError(const char *usage, const std::string &why);
bool WantsHelp(int argc, char **argv);

// ---------------------------------------------------------------------------
// What `pxhost run --metrics/--dashboard` serves on loopback: the figures of
// the session, sampled each second (metrics.cpp), over a small HTTP server
// (serve.cpp) that answers GET from 127.0.0.0/8 with a Host of 127.0.0.1 or
// localhost only.
struct HttpAnswer {
    int status = 200;
    std::string type;  // Content-Type
    std::string body;
};
// The answer to GET of `path` on the listener with that index.
typedef HttpAnswer (*HttpHandler)(size_t listener, const std::string &path);
// "127.0.0.1:PORT" (any 127.0.0.0/8 address) or "PORT": false otherwise.
bool ParseLoopbackAddress(const std::string &text, uint32_t *address, uint16_t *port);
struct HttpServer;
// Binds each address (listener i serves through handler(i, path)) and
// serves on a thread of its own; null with *error set when one cannot be bound.
HttpServer *StartHttpServer(const std::vector<std::pair<uint32_t, uint16_t>> &addresses, HttpHandler handler,
                            std::string *error);
void StopHttpServer(HttpServer *server);
// The head's verdict before any path is looked at: 0 to serve, else the
// status to refuse with. Exposed for the tests of the request rules.
int HttpRequestProblem(const std::string &head, uint32_t peer, std::string *path);

// The session's figures. The session and the library's callbacks tell
// what happens; a sampler reads the proxy's status and the statistics.
void TelemetryStart(uint16_t controlPort, int32_t restartLimit, int32_t restartWindowSeconds);
void TelemetryStop();
void TelemetryMonitorEvent(int32_t kind, int32_t code);
void TelemetryStats(const std::vector<Statistic> &stats);
void TelemetryRestarts(int32_t restarts, int64_t proxyStartedMs);
std::string MetricsText();                          // the exposition format 0.0.4
std::string FeedJson();                             // what the page draws
HttpAnswer DashboardFile(const std::string &path);  // the page and the chart library

}  // namespace pxhost
