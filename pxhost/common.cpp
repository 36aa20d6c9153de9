// pxhost's shared parts: names, output, the library and its callbacks,
// statistics texts and the proxy's status.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "host.h"

namespace pxhost {

namespace fs = std::filesystem;

// Filled by LoadLibrary; until that has succeeded the function pointers in it are null, so nothing
// may be called through it earlier.
RAZovaLibrary g_razova;

// A code that razova.h does not define still gets a printable text: 7 gives "result 7". The null
// test has to stay, because a std::string cannot be built from a null pointer.
std::string ResultName(int32_t result)
{
    const char *name = RAZovaResultName(result);
    return name ? name : "result " + std::to_string(result);
}

std::string MonitorEventName(int32_t code)
{
    const char *name = RAZovaMonitorEventName(code);
    return name ? name : "event " + std::to_string(code);
}

// Every kind other than 0 reads as a fault, not just 1.
const char *MonitorKindName(int32_t kind) { return kind == 0 ? "recovery" : "fault"; }

// ---------------------------------------------------------------------------
namespace {

// Guards g_events and g_outputGone, and is held for a whole record so that lines emitted from the
// host's threads and the library's worker thread do not mix.
std::mutex g_outputLock;
bool g_json = false;
std::FILE *g_events = nullptr;  // a run's events file, for `pxhost events`
// Never cleared once set: Emit then stops writing to standard output but goes on filling the
// events file.
bool g_outputGone = false;      // standard output's reader went away

}  // namespace

Field Text(const std::string &key, const std::string &value) { return {key, value, false}; }
// The number mark makes JsonObject write the value without quotes, so it must already be valid as
// a JSON number.
Field Number(const std::string &key, int64_t value) { return {key, std::to_string(value), true}; }

Field Decimal(const std::string &key, const std::string &value)
{
    // JSON wants a digit after the point and a plain exponent: "3." -> 3,
    // "6.25e-002" -> 6.25e-002 is already valid JSON.
    std::string v = value;
    size_t point = v.find('.');
    // The point goes only when no digit follows it: "3.e+005" becomes "3e+005", while "6.25" stays
    // as it is.
    if (point != std::string::npos && (point + 1 == v.size() || v[point + 1] == 'e')) v.erase(point, 1);
    char *end = nullptr;
    std::strtod(v.c_str(), &end);
    // strtod has to consume the whole value; an empty one or one with trailing characters is
    // passed on as quoted text instead.
    if (v.empty() || !end || *end != '\0') return Text(key, value);
    return {key, v, true};
}

void SetJsonOutput(bool on) { g_json = on; }

std::string JsonQuote(const std::string &text)
{
    std::string out = "\"";
    // Read as unsigned char so that bytes from 0x80 up do not turn negative and fall into the
    // control character branch; they are copied unchanged, which keeps UTF-8 text whole.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string JsonObject(const char *event, const Fields &fields)
{
    std::string out = "{\"event\":" + JsonQuote(event);
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a literal
    // put in front of a temporary string.
    for (const Field &f : fields) {
        out += ',';
        out += JsonQuote(f.key);
        out += ':';
        out += f.number ? f.value : JsonQuote(f.value);
    }
    return out + "}";
}

// An empty value comes out as a pair of quotes, so that it remains visible in a key=value line.
std::string Readable(const std::string &value)
{
    if (!value.empty() && value.find_first_of(" \t\"\\\n\r") == std::string::npos) return value;
    // Quoted, with line breaks escaped, so that an answer stays on its line.
    std::string out = "\"";
    for (char c : value) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else out += c;
    }
    return out + "\"";
}

// Writes one event in up to two places: to the events file, when one is open, always as JSON, and
// to standard output as JSON or as the readable line. The lock is not recursive, so nothing called
// from here may call Emit or OutputGone.
void Emit(const char *event, const std::string &line, const Fields &fields)
{
    std::lock_guard<std::mutex> hold(g_outputLock);
    std::string text;
    if (g_events) {
        // A session's events with their time, also on standard output as
        // JSON; in the file with the host's pid and the readable line too.
        int64_t now = UnixTimeMs();
        Fields stamped = {Text("time", IsoTime(now)), Number("time_ms", now)};
        Fields timed = fields;
        timed.insert(timed.end(), stamped.begin(), stamped.end());
        // timed was copied from stamped before the pid and the line are added below, which keeps
        // those two out of standard output.
        text = g_json ? JsonObject(event, timed) : line;
        stamped.push_back(Number("host_pid", OsGetCurrentProcessId()));
        stamped.insert(stamped.end(), fields.begin(), fields.end());
        stamped.push_back(Text("line", line));
        std::string record = JsonObject(event, stamped) + "\n";
        std::fwrite(record.data(), 1, record.size(), g_events);
        // Flushed after each record so that another process reading the file sees the event at
        // once, and so that little is lost if the host ends abruptly.
        std::fflush(g_events);
    } else {
        text = g_json ? JsonObject(event, fields) : line;
    }
    text += '\n';
    if (g_outputGone) return;
    // The flush belongs to the test: a short text usually fits the stdio buffer, so fwrite alone
    // would not notice that the reader has gone.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        g_outputGone = true;
}

bool OutputGone()
{
    std::lock_guard<std::mutex> hold(g_outputLock);
    return g_outputGone;
}

// With JSON output the error is an ordinary "error" event and so reaches standard output and any
// open events file. Otherwise only the message goes to standard error, and the fields are dropped.
void ReportError(const std::string &message, const Fields &fields)
{
    if (g_json) {
        Fields all = {Text("message", message)};
        all.insert(all.end(), fields.begin(), fields.end());
        Emit("error", "", all);
        return;
    }
    std::fprintf(stderr, "pxhost: %s\n", message.c_str());
}

bool OpenEventsFile(const std::string &path)
{
    std::lock_guard<std::mutex> hold(g_outputLock);
    // Mode "wb" empties an existing file and keeps line ends as a single \n on Windows too. If the
    // open fails, g_events is null and Emit carries on without time stamps.
    g_events = std::fopen(path.c_str(), "wb");
    return g_events != nullptr;
}

void CloseEventsFile()
{
    // Taking the lock keeps the file from being closed while Emit is writing a record to it.
    std::lock_guard<std::mutex> hold(g_outputLock);
    if (g_events) std::fclose(g_events);
    g_events = nullptr;
}

// ---------------------------------------------------------------------------
std::string ExecutableDirectory()
{
    char self[OS_PATH_BUFFER];
    // Without a known executable path the current directory stands in, and DefaultProxyPath then
    // yields a relative path.
    if (!OsGetExecutablePath(self, sizeof self)) return ".";
    return fs::path(self).parent_path().string();
}

std::string DefaultProxyPath()
{
    return (fs::path(ExecutableDirectory()) / (OS_PATH_SEPARATOR == '\\' ? "pxproxy.exe" : "pxproxy")).string();
}

bool LoadLibrary(const std::string &path)
{
    // An empty path makes RAZovaLoad use its default library name. After a failure its error text
    // is still there to print, although the rest of the table has been cleared.
    if (RAZovaLoad(&g_razova, path.c_str()) != PXR_OK) {
        std::fprintf(stderr, "pxhost: %s\n", g_razova.error);
        return false;
    }
    uint16_t granted = 0;
    // For the status requests pxhost sends itself; the library starts its own.
    if (OsSocketStartup(0x0002, &granted) != 0) {
        std::fprintf(stderr, "pxhost: sockets could not be started\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
namespace {

// There is one event and one pair of result slots, so only one asynchronous operation may be
// awaited at a time; a late callback of an earlier one would be taken for the answer to the next.
OsHandle g_completionDone = nullptr;
OsHandle g_completionInterrupt = nullptr;
std::atomic<int32_t> g_completionResult{0};
std::atomic<int32_t> g_completionValue{0};

void RAZOVA_CALL OnCompletion(int32_t result, int32_t value)
{
    g_completionResult = result;
    g_completionValue = value;
    // Signalled last, so that a thread woken by the event finds both values already stored.
    OsSetEvent(g_completionDone);
}

}  // namespace

// May be called again: the event is created once, while the interrupt handle is replaced each
// time. A null interrupt means that waits end only by completion or timeout. Must succeed before
// ExpectCompletion or AwaitCompletion is used.
bool InitCompletions(OsHandle interrupt)
{
    g_completionInterrupt = interrupt;
    if (!g_completionDone) g_completionDone = OsCreateEvent(true, false, nullptr);
    return g_completionDone != nullptr;
}

PXCompletionCallback Completion() { return &OnCompletion; }

// Call this before the operation, not after it: the library may run the callback on the caller's
// thread before the operation returns, and a later reset would wipe out that completion and leave
// AwaitCompletion waiting until its timeout.
void ExpectCompletion() { OsResetEvent(g_completionDone); }

// Takes the operation's own return value, so the call can be written as the argument. The last
// member of the answer is true when the result came from the library, and false when the wait
// ended by interrupt, timeout or error.
Answer AwaitCompletion(PXResult called, uint32_t timeoutMs)
{
    if (called != PXR_OK) return {called, 0, true};
    OsHandle handles[2] = {g_completionDone, g_completionInterrupt};
    // A null interrupt handle is left out of the wait by passing only the first entry.
    uint32_t count = g_completionInterrupt ? 2 : 1;
    if (OsWaitForMultipleObjects(count, handles, timeoutMs) != OS_WAIT_OBJECT_0) return {PXR_FAILED, 0, false};
    return {g_completionResult.load(), g_completionValue.load(), true};
}

// ---------------------------------------------------------------------------
namespace {

// The ids are the same bits that PXConfigureStats takes as flags: 2, 4 and 8 for ratio statistics,
// 16 and 32 for monitor statistics. Null for any other id, which ParseStatsText turns into a name
// such as "statistic_64".
const char *StatisticName(int32_t id)
{
    switch (id) {
    case 16: return "restarts";
    case 32: return "heartbeat_failures";
    case 2: return "compression_savings";
    case 4: return "bytes_saved";
    case 8: return "cache_hit_ratio";
    default: return nullptr;
    }
}

}  // namespace

PXResult ReadStatsText(std::string *text)
{
    char *buffer = nullptr;
    int32_t length = 0;
    PXResult r = g_razova.PXGetStatsBufferSync(&buffer, &length);
    text->clear();
    // The library's buffer holds 1024 bytes, so a length outside 0..1023 is not used; the text
    // then stays empty even though the result is still PXR_OK.
    if (r == PXR_OK && buffer && length >= 0 && length < 1024) text->assign(buffer, static_cast<size_t>(length));
    OsFreeHostMemory(buffer);  // the caller's whatever the result
    return r;
}

// Reads a run of <id,value> items. For "<16,2><8,3.>" the first round finds the comma at 3 and the
// close at 5, takes "16" and "2", and goes on at 6. Empty text is valid and gives no items; after
// a failure, out keeps the items read before the bad one.
bool ParseStatsText(const std::string &text, std::vector<Statistic> *out)
{
    out->clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t comma = text.find(',', at), close = text.find('>', at);
        // A comma beyond the close belongs to a later item, as in "<16><8,3>", so the present item
        // has no value and the text is refused.
        if (text[at] != '<' || comma == std::string::npos || close == std::string::npos || comma > close) return false;
        std::string id = text.substr(at + 1, comma - at - 1);
        int32_t number = 0;
        if (!ParseInt(id.c_str(), &number)) return false;
        const char *name = StatisticName(number);
        out->push_back({number, name ? name : "statistic_" + id, text.substr(comma + 1, close - comma - 1)});
        at = close + 1;
    }
    return true;
}

Fields StatsFields(const std::string &text, const std::vector<Statistic> &stats)
{
    Fields fields = {Text("text", text)};
    for (const Statistic &s : stats) fields.push_back(Decimal(s.name, s.value));
    return fields;
}

// Gives for example "restarts=2 cache_hit_ratio=3"; an empty list means that no statistic is
// switched on.
std::string StatsLine(const std::vector<Statistic> &stats)
{
    if (stats.empty()) return "none enabled";
    std::string line;
    for (const Statistic &s : stats) {
        // "3." reads as 3 here; the text itself keeps the library's form.
        std::string value = s.value;
        if (!value.empty() && value.back() == '.') value.pop_back();
        line += (line.empty() ? "" : " ") + s.name + "=" + value;
    }
    return line;
}

// ---------------------------------------------------------------------------
namespace {

// Decodes in one pass from left to right, so an escaped backslash followed by n stays a backslash
// and an n. Any escaped character other than n and r stands for itself, and a lone backslash at
// the end is kept.
std::string UnescapeStatusValue(const std::string &value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char c = value[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

}  // namespace

namespace {

std::string g_trustedProxy;  // empty: the proxy beside pxhost

// Passed through the process enumeration as its context: the first three members say what to look
// for, the last two collect the outcome. listName points into PortOwnerProblem's buffer, so the
// search must not outlive that call.
struct OwnerSearch {
    const char *listName;
    std::string executable;  // the proxy's file, symbolic links resolved
    uint16_t port;
    bool owned;
    bool unknown;
};

bool SameNameIgnoringCase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // True only when both names ended together; "pxproxy" against "pxproxy2" stops with '2' left
    // over and fails.
    return *a == *b;
}

// Whether the process runs the proxy's own file, not merely one of its
// name (a /usr/bin/pxproxy is not the build tree's). Where the system does
// not tell a process's file, its name has to do.
bool RunsExecutable(uint32_t processId, const std::string &executable)
{
#ifdef _WIN32
    (void)processId;
    (void)executable;
    return true;
#else
    std::error_code ec;
    fs::path running = fs::read_symlink("/proc/" + std::to_string(processId) + "/exe", ec);
    // The link cannot be read when the process has ended or may not be inspected; it then does not
    // count as the proxy.
    if (ec) return false;
    // A file replaced while it runs (a rebuild) shows as "PATH (deleted)".
    std::string text = running.string();
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.erase(text.size() - deleted.size());
    return text == executable;
#endif
}

// Called for each process; returns true to go on and false once the owner is found. The name is
// compared first so that the file and the listener are looked up only for likely processes.
bool AskProcess(uint32_t processId, const char *exeFileName, void *context)
{
    OwnerSearch *search = static_cast<OwnerSearch *>(context);
    if (!SameNameIgnoringCase(exeFileName, search->listName)) return true;
    if (!RunsExecutable(processId, search->executable)) return true;
    OsListenerOwner owner = OsTcpListenerOwnedBy(search->port, processId, nullptr);
    if (owner == OS_LISTENER_OWNED) search->owned = true;
    // Only noted, without ending the search, because a later process may still prove to be the
    // owner.
    if (owner == OS_LISTENER_UNKNOWN) search->unknown = true;
    return !search->owned;
}

// The status holds the session's settings: it is asked only of a listener
// that a process of the proxy's executable holds, never of whatever else
// took the port. Checked once connected, so that the listener judged is
// the one that took the connection. Empty when the proxy holds it.
std::string PortOwnerProblem(uint16_t port)
{
    const std::string proxy = g_trustedProxy.empty() ? DefaultProxyPath() : g_trustedProxy;
    char listName[OS_PATH_BUFFER];
    if (!OsProcessListName(proxy.c_str(), listName, sizeof listName))
        return "the proxy's process name cannot be told from " + proxy;
    std::error_code ec;
    // Links are resolved because /proc shows the resolved path and RunsExecutable compares plain
    // text. The weak form also accepts a file that no longer exists, such as one removed while its
    // process runs.
    fs::path executable = fs::weakly_canonical(fs::absolute(proxy, ec), ec);
    OwnerSearch search = {listName, executable.string(), port, false, false};
    if (!OsEnumProcesses(&AskProcess, &search)) return "control port owner cannot be checked: no process list";
    // A proven owner outweighs processes whose listeners could not be determined.
    if (search.owned) return "";
    if (search.unknown) {
        char why[256];
        OsFormatErrorMessage(OsGetLastError(), why, sizeof why);
        return std::string("control port owner cannot be checked: ") + why;
    }
    return "control port held by another process";
}

}  // namespace

// Decides which executable ReadProxyStatus accepts as the holder of the port; an empty path goes
// back to the proxy beside pxhost.
void SetTrustedProxy(const std::string &proxyPath) { g_trustedProxy = proxyPath; }

// Connects, checks who holds the port, sends the request, reads until the peer closes, then splits
// the body into items. On success error is left empty. roundTrip may be null and is written only
// if the request was sent, even when the answer then proves incomplete.
bool ReadProxyStatus(uint16_t port, StatusItems *items, std::string *error, double *roundTrip)
{
    items->clear();
    OsSocket s = OsTcpSocket();
    if (s == OS_INVALID_SOCKET) {
        *error = "no socket";
        return false;
    }
    std::string answer;
    // Set only when the peer ends the stream in order; a timeout, a receive error or an oversized
    // answer leaves it false and the answer is refused as incomplete.
    bool closed = false;
    const char request[] = "GET http://127.0.0.1/status HTTP/1.1\r\n\r\n";
    const int length = static_cast<int>(sizeof request - 1);
    if (!OsConnect(s, OsParseIPv4("127.0.0.1"), port)) {
        *error = "nothing listens on 127.0.0.1:" + std::to_string(port);
    } else if (!(*error = PortOwnerProblem(port)).empty()) {
        *error += " (127.0.0.1:" + std::to_string(port) + "): nothing was sent";
    } else if (OsSend(s, request, length) != length) {
        *error = "the request could not be sent";
    } else {
        const auto sent = std::chrono::steady_clock::now();
        char buffer[4096];
        // The proxy answers once its cache file is ready; a large one takes a while.
        while (OsWaitReadable(s, 30000) == 1) {
            int n = OsRecv(s, buffer, sizeof buffer);
            if (n <= 0) {
                closed = n == 0;
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
            // More than 1 MiB is taken as no sensible status; leaving here with closed still false
            // makes the call fail.
            if (answer.size() > (1u << 20)) break;
        }
        if (!closed) *error = "no whole answer from 127.0.0.1:" + std::to_string(port);
        if (roundTrip) *roundTrip = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    }
    OsCloseSocket(s);
    if (!closed) return false;
    size_t body = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || answer.find(" 200", 0) == std::string::npos ||
        body == std::string::npos) {
        *error = "127.0.0.1:" + std::to_string(port) + " did not answer as a PX proxy";
        return false;
    }
    // Skips the four characters of the blank line that ends the headers.
    size_t at = body + 4;
    while (at < answer.size()) {
        size_t end = answer.find('\n', at);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(at, end - at);
        // Splits at the first equals sign, so a value may contain others: "a=b=c" gives key "a"
        // and value "b=c". Lines without one are skipped.
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            items->push_back({line.substr(0, equals), UnescapeStatusValue(line.substr(equals + 1))});
        at = end + 1;
    }
    // The pid serves as the mark of a real status, so an answer that lacks it or leaves it empty
    // is refused.
    if (StatusValue(*items, "pid").empty()) {
        *error = "127.0.0.1:" + std::to_string(port) + " did not answer as a PX proxy";
        return false;
    }
    return true;
}

// Returns the first match. A missing key and an empty value both give an empty text, so callers
// cannot tell them apart.
std::string StatusValue(const StatusItems &items, const std::string &key)
{
    for (const auto &item : items)
        if (item.first == key) return item.second;
    return "";
}

namespace {

// Texts a person chose stay texts even when they are digits.
bool TextItem(const std::string &key)
{
    return key == "screen_name" || key == "extra_argument" || key == "version" ||
           (key.size() > 3 && key.compare(key.size() - 3, 3, "_ip") == 0);
}

bool Integer(const std::string &value)
{
    // The sign is skipped only when something follows it, so a lone "-" fails the digit test
    // below.
    size_t i = value.size() > 1 && value[0] == '-' ? 1 : 0;
    // At most 18 digits, which always fit a signed 64-bit integer.
    if (i == value.size() || value.size() - i > 18) return false;
    for (; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return false;
    return true;
}

}  // namespace

// The key can overrule the digits: "12345" is a number under most keys but stays a quoted text
// under screen_name.
Field StatusField(const std::string &key, const std::string &value)
{
    return Integer(value) && !TextItem(key) ? Field{key, value, true} : Text(key, value);
}

// Replaces the client cookie by its length, so that its content does not appear in output; a
// cookie of 40 characters is shown as client_cookie_chars with 40. The other items keep their
// value and order.
StatusItems ShownStatus(const StatusItems &items)
{
    StatusItems shown;
    for (const auto &item : items) {
        if (item.first == "client_cookie") shown.push_back({"client_cookie_chars", std::to_string(item.second.size())});
        else shown.push_back(item);
    }
    return shown;
}

// Builds a line for display, not for starting a process: the text after -a is replaced by its
// length, so "-aabcdef" becomes "-a<6 chars>". On failure line is left untouched.
bool ProxyCommandLine(uint32_t processId, std::string *line)
{
    std::vector<std::string> args;
    if (!OsGetProcessArguments(processId, &args)) return false;
    line->clear();
    for (const std::string &arg : args) {
        std::string shown = arg;
        if (arg.size() > 2 && arg.compare(0, 2, "-a") == 0) shown = "-a<" + std::to_string(arg.size() - 2) + " chars>";
        else if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) shown = OsQuoteArgument(arg);
        *line += (line->empty() ? "" : " ") + shown;
    }
    return true;
}

// ---------------------------------------------------------------------------
bool ParseInt(const char *text, int32_t *value)
{
    if (!text || !*text) return false;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number fail.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // Requires the number to reach the end of the text, so "12x" and "abc" fail, and so does
    // 2147483648, one above the 32-bit range. The caller's value is untouched on failure.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// Accepts 0, which PXStartup takes as a request to search for a port; 65536 is refused.
bool ParsePort(const char *text, uint16_t *port)
{
    int32_t v = 0;
    if (!ParseInt(text, &v) || v < 0 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Returns 1 when the argument was taken, 0 when it is not a common option, and -1 when its value
// is missing. For an option with a value, *i is left on that value, so the caller's own increment
// moves to the next argument.
int TakeCommonOption(int argc, char **argv, int *i, CommonOptions *options)
{
    const char *arg = argv[*i];
    if (std::strcmp(arg, "--json") == 0) {
        options->json = true;
        return 1;
    }
    std::string *target = nullptr;
    if (std::strcmp(arg, "--library") == 0) target = &options->library;
    else if (std::strcmp(arg, "--proxy") == 0) target = &options->proxy;
    if (!target) return 0;
    if (*i + 1 >= argc) return -1;
    *target = argv[++*i];
    return 1;
}

// Returns the exit code so that a command can end with it directly. The usage text must bring its
// own final line break.
int UsageError(const char *usage, const std::string &why)
{
    std::fprintf(stderr, "pxhost: %s\n%s", why.c_str(), usage);
    return EXIT_USAGE;
}

bool WantsHelp(int argc, char **argv)
{
    // Starts at 1 to pass over the command's own name, and finds the option at any later position,
    // even where another option's value would stand.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

}  // namespace pxhost
