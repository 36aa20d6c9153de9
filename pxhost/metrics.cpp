// The figures of a `pxhost run` session: what the monitor told, what the
// statistics texts say, and the proxy's status read each second by a
// sampler; given as the exposition format 0.0.4 and as the page's feed.
// The proxy's counters start again with each new proxy: pxhost adds them up
// across proxies, so that its totals only grow.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host.h"

namespace pxhost {

namespace {

// The pause after each sample, not the period: the time the status request takes comes on top.
const uint32_t SAMPLE_MS = 1000;
// Ticks 0, 5, 10 and so on read the statistics, so the first read comes at once and the next about
// five seconds later.
const int STATS_EVERY = 5;        // samples between two reads of the statistics
const size_t KEEP_SAMPLES = 300;  // five minutes of history for the page
const size_t KEEP_MARKS = 200;    // state changes and events

// The proxy's counters pxhost totals, by status item: metric and label.
struct CounterItem {
    // Looked up in the proxy's status, and also given to the page as the column's name in the
    // feed's "counters".
    const char *key;
    const char *metric;
    const char *label;  // "result=..." etc., empty for none
};
// Rows of one metric must stay together: MetricsText writes a new HELP and TYPE head wherever the
// metric changes from one row to the next, and takes the help texts in that order. A row's index
// is also its place in base, last and each sample's totals.
const CounterItem COUNTERS[] = {
    {"cache_hits", "pxhost_proxy_requests_total", "result=\"hit\""},
    {"forwarded", "pxhost_proxy_requests_total", "result=\"forwarded\""},
    {"bad_requests", "pxhost_proxy_requests_total", "result=\"bad_request\""},
    {"control_refused", "pxhost_proxy_requests_total", "result=\"refused_control\""},
    {"loops_refused", "pxhost_proxy_requests_total", "result=\"refused_loop\""},
    {"heartbeats", "pxhost_proxy_heartbeats_total", "answer=\"answered\""},
    {"heartbeats_unanswered", "pxhost_proxy_heartbeats_total", "answer=\"held\""},
    {"configures_accepted", "pxhost_proxy_configures_total", "answer=\"accepted\""},
    {"configures_refused", "pxhost_proxy_configures_total", "answer=\"refused\""},
    {"configures_parent_failed", "pxhost_proxy_configures_total", "answer=\"parent_failed\""},
    {"status_requests", "pxhost_proxy_status_requests_total", ""},
    {"idle_dropped", "pxhost_proxy_idle_dropped_total", ""},
};
const size_t COUNTER_COUNT = sizeof COUNTERS / sizeof COUNTERS[0];

// One point of the page's history, added for each status request whether answered or not. Without
// an answer the totals and cache figures repeat the last known ones, so the curves stay flat
// instead of falling to zero.
struct Sample {
    int64_t t;
    // Points to one of State's literals, so it stays valid for as long as the sample is kept.
    const char *state;
    double statusSeconds;  // < 0: no answer
    uint64_t totals[COUNTER_COUNT];
    int64_t cacheUsed, cacheLimit;
    double bytesSaved, compressionSavings;  // NaN until read
};

struct Mark {
    int64_t t;
    std::string what;  // a state, or an event's name
    // Kept as a bare pointer: what it points to must outlive the mark.
    const char *kind;  // "state", "fault" or "recovery"
};

// Shared by the sampler thread, the monitor's callbacks and the readers of the metrics and the
// feed. The lock guards what changes after the start; port and stop are set before the sampler
// runs and not written again, so the sampler reads them without it.
struct Telemetry {
    std::mutex lock;
    uint16_t port = 0;
    int32_t restartLimit = 0, restartWindowSeconds = 0;
    int64_t hostStartedMs = 0;
    // What the monitor told.
    uint64_t events[6] = {};
    // Oldest first. RestartsInWindow drops the expired ones when a reader asks for the count.
    std::deque<int64_t> restartTimes;  // its PROXY_RESTARTED
    bool restarting = false, limitReached = false;
    // The session's own count of proxies after the first.
    int32_t restarts = 0;
    // Stays 0 until TelemetryRestarts gives a time; MetricsText leaves the start time out until
    // then.
    int64_t proxyStartedMs = 0;
    // The last status.
    bool up = false;
    // 0 until the first answered status, so the first proxy seen does not count as a replacement.
    uint32_t pid = 0;
    // Negative when the last status request got no answer.
    double statusSeconds = -1;
    // base sums the last counts seen of earlier proxies and last holds the current proxy's latest;
    // a total is the two added, by index in COUNTERS.
    uint64_t base[COUNTER_COUNT] = {}, last[COUNTER_COUNT] = {};
    // Here and on the next line -1 stands for a figure the proxy has not told.
    int64_t cacheEntries = -1, cacheUsed = -1, cacheLimit = -1;
    int64_t waiting = -1, forwardActive = -1;
    std::vector<Statistic> stats;
    std::deque<Sample> samples;
    std::deque<Mark> marks;
    // The state most recently put among the marks. Empty at first, so that the first NoteState
    // records one whatever it is.
    const char *recorded = "";
    // Ends the sampler: it waits on this event between samples.
    OsHandle stop = nullptr;
    std::thread sampler;
};

// Set once, while the library's callbacks may already run; never freed, so
// that a late callback finds it still there.
std::atomic<Telemetry *> g_telemetry{nullptr};

// A restart under way outranks the rest, so the proxy shows as "restarting" and not "down" between
// its exit and its return. The caller holds the lock.
const char *State(const Telemetry &t)
{
    if (t.restarting) return "restarting";
    return t.up && !t.limitReached ? "up" : "down";
}

void AddMark(Telemetry *t, const std::string &what, const char *kind)
{
    // Dropping from the front keeps the newest KEEP_MARKS marks. The caller holds the lock.
    t->marks.push_back({UnixTimeMs(), what, kind});
    while (t->marks.size() > KEEP_MARKS) t->marks.pop_front();
}

// A state change joins the marks when it happens.
void NoteState(Telemetry *t)
{
    const char *now = State(*t);
    // Compared as text, not by address. Three samples in a row with the same state thus leave one
    // mark, not three.
    if (std::string(now) == t->recorded) return;
    t->recorded = now;
    AddMark(t, now, "state");
}

// Prunes the list as it counts, so even a reader must hold the lock. With a window of 60 s and
// restarts at seconds 10, 50 and 70, a call at second 75 drops the one before 15 and answers 2.
int32_t RestartsInWindow(Telemetry *t)
{
    // Widened before the multiplication: in 32 bits a window of 30 days, 2592000 s, would overflow
    // once in milliseconds.
    const int64_t since = UnixTimeMs() - int64_t{t->restartWindowSeconds} * 1000;
    while (!t->restartTimes.empty() && t->restartTimes.front() < since) t->restartTimes.pop_front();
    return static_cast<int32_t>(t->restartTimes.size());
}

// NaN means that the statistics hold no such name; MetricsText then omits the metric and the feed
// gives null. A value that does not start with a number reads as 0.
double StatNumber(const std::vector<Statistic> &stats, const char *name)
{
    for (const Statistic &s : stats)
        if (s.name == name) return std::strtod(s.value.c_str(), nullptr);
    return NAN;
}

// -1 stands for a missing item, which keeps it apart from a true 0.
int64_t Item(const StatusItems &items, const char *key)
{
    std::string v = StatusValue(items, key);
    return v.empty() ? -1 : std::strtoll(v.c_str(), nullptr, 10);
}

// Folds one status request into the telemetry and adds a sample. Called by the sampler with the
// lock held. On no answer just the state and the round trip change; counters and gauges keep their
// last values.
void TakeStatus(Telemetry *t, bool answered, const StatusItems &items, double seconds)
{
    t->up = answered;
    t->statusSeconds = answered ? seconds : -1;
    if (answered) {
        uint32_t pid = static_cast<uint32_t>(Item(items, "pid"));
        // A new proxy counts from 0: what the old one had is kept.
        bool fresh = t->pid != 0 && pid != t->pid;
        // With 120 forwarded requests last seen and a new proxy reporting 7, base grows by 120 and
        // last becomes 7, so the total is 127. A count that falls under an unchanged pid is taken
        // as a fresh start too. The old count must reach base before last is overwritten.
        for (size_t i = 0; i < COUNTER_COUNT; ++i) {
            int64_t v = Item(items, COUNTERS[i].key);
            uint64_t value = v < 0 ? 0 : static_cast<uint64_t>(v);
            if (fresh || value < t->last[i]) t->base[i] += t->last[i];
            t->last[i] = value;
        }
        t->pid = pid;
        t->cacheEntries = Item(items, "cache_entries");
        t->cacheUsed = Item(items, "cache_bytes");
        // The proxy tells its limit in MB and the page compares it with bytes used: 256 becomes
        // 268435456. The product is worked out in 64 bits.
        int64_t mb = Item(items, "cache_size_mb");
        t->cacheLimit = mb < 0 ? -1 : mb * 1024 * 1024;
        t->waiting = Item(items, "waiting_connections");
        t->forwardActive = Item(items, "forward_active");
    }
    // After up is set and before the sample is built, so that the mark and the sample show the
    // same state.
    NoteState(t);
    Sample s = {UnixTimeMs(),
                State(*t),
                t->statusSeconds,
                {},
                t->cacheUsed,
                t->cacheLimit,
                StatNumber(t->stats, "bytes_saved"),
                StatNumber(t->stats, "compression_savings")};
    // Stored as sums across proxies, so the page can subtract neighbouring samples even over a
    // restart.
    for (size_t i = 0; i < COUNTER_COUNT; ++i) s.totals[i] = t->base[i] + t->last[i];
    t->samples.push_back(s);
    while (t->samples.size() > KEEP_SAMPLES) t->samples.pop_front();
}

// The thread's body. Both reads run without the lock, so a slow proxy does not hold up the
// monitor's callbacks or a reader; the lock is taken just to store what came back.
void Sampler(Telemetry *t)
{
    for (int tick = 0;; ++tick) {
        if (tick % STATS_EVERY == 0) {
            std::string text;
            std::vector<Statistic> stats;
            // TelemetryStats takes the lock itself, so it must not be called with the lock held:
            // std::mutex is not recursive. A failed read or parse leaves the former statistics in
            // place.
            if (ReadStatsText(&text) == PXR_OK && ParseStatsText(text, &stats)) TelemetryStats(stats);
        }
        StatusItems items;
        std::string error;
        double seconds = -1;
        bool answered = ReadProxyStatus(t->port, &items, &error, &seconds);
        {
            std::lock_guard<std::mutex> hold(t->lock);
            TakeStatus(t, answered, items, seconds);
        }
        // The wait is both the pause and the way out: a set event ends it at once, so stopping
        // does not have to sit out the second.
        if (OsWaitForSingleObject(t->stop, SAMPLE_MS) == OS_WAIT_OBJECT_0) return;
    }
}

// A counter's total across proxies. The proxy counts a hit apart from the
// requests it forwards, so the results add up as they are.
uint64_t Total(const Telemetry &t, size_t i) { return t.base[i] + t.last[i]; }

// Numbers as the format and JSON both read them: integers as they are,
// others in their shortest exact form, NaN as the format spells it.
std::string Figure(double value)
{
    // to_chars would write "nan", which is not the spelling wanted here.
    if (std::isnan(value)) return "NaN";
    char text[32];
    // to_chars writes no terminating zero, so the end it returns gives the length; a double's
    // shortest form fits well within 32 characters. It takes the shorter of plain and exponent
    // notation: 268435456 stays as it is, while 1000000 becomes 1e+06, which both formats accept.
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// One metric family: its HELP and TYPE, then its samples.
struct Family {
    // Borrowed from the caller; the text grows in place.
    std::string *out;
    // Must come before the family's Put calls, and once per name.
    void Head(const char *name, const char *type, const char *help)
    {
        *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Takes labels as finished text with quotes and escapes in place: state="up" and 1 give the
    // line pxhost_proxy_state{state="up"} 1.
    void Put(const char *name, const std::string &labels, double value)
    {
        *out += name;
        if (!labels.empty()) *out += "{" + labels + "}";
        *out += " " + Figure(value) + "\n";
    }
    // For a family of a single sample without labels.
    void One(const char *name, const char *type, const char *help, double value)
    {
        Head(name, type, help);
        Put(name, "", value);
    }
};

// Escapes the three characters that would break a quoted label: a backslash and a quote get a
// backslash before them, and a newline becomes a backslash and an n, as a raw one would end the
// sample's line.
std::string LabelValue(const std::string &value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Here name is the key within the parsed statistics. An entry they lack is skipped rather than
// shown as 0.
const struct {
    const char *name;
    const char *metric;
    const char *help;
} STAT_METRICS[] = {
    {"restarts", "razova_stats_restarts", "Restarts by the monitor, as the library's statistics text gives them."},
    {"heartbeat_failures", "razova_stats_heartbeat_failures",
     "Missed heartbeats, as the library's statistics text gives them."},
    {"compression_savings", "razova_stats_compression_savings_ratio",
     "Compression savings (statistic 2), a ratio from 0 to 1."},
    {"bytes_saved", "razova_stats_bytes_saved_ratio", "Bytes saved on the link (statistic 4), a ratio from 0 to 1."},
    {"cache_hit_ratio", "razova_stats_cache_hit_ratio", "Cache hit ratio (statistic 8), from 0 to 1."},
};

}  // namespace

// The order matters. The fields are filled before g_telemetry is set, since a callback may use the
// object from then on; the thread starts after that, because the sampler's own call to
// TelemetryStats finds the object through g_telemetry.
void TelemetryStart(uint16_t controlPort, int32_t restartLimit, int32_t restartWindowSeconds)
{
    Telemetry *t = new Telemetry;
    t->port = controlPort;
    t->restartLimit = restartLimit;
    t->restartWindowSeconds = restartWindowSeconds;
    t->hostStartedMs = UnixTimeMs();
    t->stop = OsCreateEvent(true, false, nullptr);
    g_telemetry = t;
    t->sampler = std::thread(&Sampler, t);
}

// Wakes the sampler and waits until it has left, which can take as long as a read already under
// way. Call it once: a second join would throw. Without a start it does nothing.
void TelemetryStop()
{
    Telemetry *t = g_telemetry;
    if (!t) return;
    OsSetEvent(t->stop);
    t->sampler.join();
    // The servers that read it are stopped first; the callbacks that feed
    // it end with the library, after this: it stays, and is told no more.
}

// Runs on the caller's thread. The code drives the count and the state; the kind just labels the
// mark.
void TelemetryMonitorEvent(int32_t kind, int32_t code)
{
    Telemetry *t = g_telemetry;
    if (!t) return;
    std::lock_guard<std::mutex> hold(t->lock);
    // Keeps the index within the six slots. A code outside them is still marked, but not counted.
    if (code >= 0 && code < 6) ++t->events[code];
    if (code == PXM_PROXY_EXITED || code == PXM_PROXY_FAILED) {
        t->restarting = true;
        t->up = false;
    } else if (code == PXM_PROXY_RESTARTED) {
        t->restarting = false;
        // Taken as up straight away, without waiting for the sampler; its next status request
        // confirms or corrects it.
        t->up = true;
        t->restartTimes.push_back(UnixTimeMs());
    } else if (code == PXM_RESTART_LIMIT) {
        t->restarting = false;
        t->limitReached = true;
    }
    // The event is marked before the state it leads to, so the list reads cause first: the exit,
    // then "restarting".
    AddMark(t, MonitorEventName(code), MonitorKindName(kind));
    NoteState(t);
}

void TelemetryStats(const std::vector<Statistic> &stats)
{
    Telemetry *t = g_telemetry;
    if (!t) return;
    std::lock_guard<std::mutex> hold(t->lock);
    t->stats = stats;
}

void TelemetryRestarts(int32_t restarts, int64_t proxyStartedMs)
{
    Telemetry *t = g_telemetry;
    if (!t) return;
    std::lock_guard<std::mutex> hold(t->lock);
    t->restarts = restarts;
    t->proxyStartedMs = proxyStartedMs;
}

// Builds the whole text under one hold of the lock, so its figures belong to the same moment.
// Empty before TelemetryStart.
std::string MetricsText()
{
    Telemetry *t = g_telemetry;
    std::string out;
    if (!t) return out;
    std::lock_guard<std::mutex> hold(t->lock);
    Family f{&out};
    f.Head("pxhost_build_info", "gauge", "pxhost's version, as a label.");
    f.Put("pxhost_build_info",
          "version=\"" + std::to_string(RAZOVA_VERSION_MAJOR) + "." + std::to_string(RAZOVA_VERSION_MINOR) + "." +
              std::to_string(RAZOVA_VERSION_PATCH) + "\"",
          1);
    f.One("pxhost_start_time_seconds", "gauge", "When this pxhost run started, in Unix time.",
          static_cast<double>(t->hostStartedMs) / 1000);
    f.Head("pxhost_proxy_state", "gauge", "The proxy's state: 1 for the one it is in.");
    // One line per state, and State returns one of these three, so exactly one line carries 1.
    for (const char *state : {"up", "restarting", "down"})
        f.Put("pxhost_proxy_state", std::string("state=\"") + state + "\"", std::string(State(*t)) == state ? 1 : 0);
    f.One("pxhost_proxy_up", "gauge", "1 when the proxy answered pxhost's last status request.", t->up ? 1 : 0);
    f.One("pxhost_proxy_restarts_total", "counter",
          "Proxies started after the first one, by the monitor or by a cache clear of any host.", t->restarts);
    if (t->proxyStartedMs > 0)
        f.One("pxhost_proxy_start_time_seconds", "gauge", "When pxhost first saw the current proxy, in Unix time.",
              static_cast<double>(t->proxyStartedMs) / 1000);
    f.Head("pxhost_monitor_events_total", "counter", "The health monitor's events, by name and kind.");
    // Each code gets its line even at 0, so the series exist from the first read and a first event
    // shows as a rise from 0.
    for (int32_t code = 0; code < 6; ++code)
        f.Put("pxhost_monitor_events_total",
              "event=\"" + LabelValue(MonitorEventName(code)) + "\",kind=\"" +
                  MonitorKindName(code == PXM_PROXY_RESTARTED ? 0 : 1) + "\"",
              static_cast<double>(t->events[code]));
    f.One("pxhost_monitor_restarts_in_window", "gauge", "The monitor's restarts within the last restart window.",
          RestartsInWindow(t));
    f.One("pxhost_monitor_restart_limit", "gauge", "Rapid restarts the monitor makes before it gives up.",
          t->restartLimit);
    f.One("pxhost_monitor_restart_window_seconds", "gauge", "The monitor's restart window.", t->restartWindowSeconds);
    for (const auto &s : STAT_METRICS) {
        double v = StatNumber(t->stats, s.name);
        if (!std::isnan(v)) f.One(s.metric, "gauge", s.help, v);
    }
    // The proxy's figures from its status, totalled across proxies.
    const char *help[] = {
        "Requests the proxy served, by result: hit (from the cache), forwarded (to the origin or the parent, "
        "tunnels included), bad_request (400), refused_control (403), refused_loop (508, or 403 for the proxy's own "
        "address).",
        "Heartbeats the proxy answered, or held unanswered.",
        "Configure requests by the proxy's answer.",
        "Status requests the proxy answered.",
        "Waiting connections the proxy closed to make room.",
    };
    // family steps on at each change of metric: rows 0 to 4 of COUNTERS share help[0], rows 5 and
    // 6 take help[1], 7 to 9 help[2], 10 help[3] and 11 help[4]. A new metric in COUNTERS needs
    // its text at the same place in help.
    const char *previous = "";
    int family = -1;
    for (size_t i = 0; i < COUNTER_COUNT; ++i) {
        if (std::string(COUNTERS[i].metric) != previous) {
            previous = COUNTERS[i].metric;
            f.Head(previous, "counter", help[++family]);
        }
        f.Put(COUNTERS[i].metric, COUNTERS[i].label, static_cast<double>(Total(*t, i)));
    }
    // The cache figure stands for the group: below 0, no status has told it yet and the gauges are
    // left out. Once told, they keep their last values while the proxy is silent.
    if (t->cacheUsed >= 0) {
        f.One("pxhost_proxy_cache_entries", "gauge", "Entries in the proxy's cache.",
              static_cast<double>(t->cacheEntries));
        f.One("pxhost_proxy_cache_used_bytes", "gauge", "Bytes the proxy's cache holds.",
              static_cast<double>(t->cacheUsed));
        f.One("pxhost_proxy_cache_limit_bytes", "gauge", "The size of the proxy's cache file.",
              static_cast<double>(t->cacheLimit));
        f.One("pxhost_proxy_waiting_connections", "gauge", "Connections waiting for a request head.",
              static_cast<double>(t->waiting));
        f.One("pxhost_proxy_forward_active", "gauge", "Requests being forwarded.",
              static_cast<double>(t->forwardActive));
    }
    // Left out after an unanswered request, so that no stale or negative duration is shown.
    if (t->statusSeconds >= 0)
        f.One("pxhost_proxy_status_duration_seconds", "gauge",
              "Round trip of pxhost's last status request on the control port.", t->statusSeconds);
    return out;
}

// The page's data as one JSON object, built under one hold of the lock. Each sample's "totals" is
// a bare array in the order of "counters", which keeps the names from being repeated in up to 300
// samples.
std::string FeedJson()
{
    Telemetry *t = g_telemetry;
    if (!t) return "{}";
    std::lock_guard<std::mutex> hold(t->lock);
    // JSON has no NaN, so a figure not yet read becomes null.
    auto number = [](double v) { return std::isnan(v) ? std::string("null") : Figure(v); };
    std::string out = "{\"now\":" + std::to_string(UnixTimeMs()) +
                      ",\"host_started\":" + std::to_string(t->hostStartedMs) + ",\"state\":" + JsonQuote(State(*t)) +
                      ",\"pid\":" + std::to_string(t->pid) + ",\"restarts\":" + std::to_string(t->restarts) +
                      ",\"restarts_in_window\":" + std::to_string(RestartsInWindow(t)) +
                      ",\"restart_limit\":" + std::to_string(t->restartLimit) +
                      ",\"restart_window\":" + std::to_string(t->restartWindowSeconds) + ",\"stats\":{";
    for (size_t i = 0; i < t->stats.size(); ++i)
        out +=
            (i ? "," : "") + JsonQuote(t->stats[i].name) + ":" + number(StatNumber(t->stats, t->stats[i].name.c_str()));
    out += "},\"counters\":[";
    for (size_t i = 0; i < COUNTER_COUNT; ++i) out += (i ? ",\"" : "\"") + std::string(COUNTERS[i].key) + "\"";
    out += "],\"samples\":[";
    for (size_t i = 0; i < t->samples.size(); ++i) {
        const Sample &s = t->samples[i];
        out += (i ? ",{\"t\":" : "{\"t\":") + std::to_string(s.t) + ",\"state\":" + JsonQuote(s.state) +
               ",\"status_seconds\":" + (s.statusSeconds < 0 ? "null" : Figure(s.statusSeconds)) + ",\"totals\":[";
        for (size_t k = 0; k < COUNTER_COUNT; ++k) out += (k ? "," : "") + std::to_string(s.totals[k]);
        // The cache figures go out as stored, so -1 tells the page that they are not known yet.
        out += "],\"cache_used\":" + std::to_string(s.cacheUsed) + ",\"cache_limit\":" + std::to_string(s.cacheLimit) +
               ",\"bytes_saved\":" + number(s.bytesSaved) + ",\"compression_savings\":" + number(s.compressionSavings) +
               "}";
    }
    out += "],\"marks\":[";
    for (size_t i = 0; i < t->marks.size(); ++i) {
        const Mark &m = t->marks[i];
        out += (i ? ",{\"t\":" : "{\"t\":") + std::to_string(m.t) + ",\"what\":" + JsonQuote(m.what) +
               ",\"kind\":" + JsonQuote(m.kind) + "}";
    }
    return out + "]}";
}

}  // namespace pxhost
