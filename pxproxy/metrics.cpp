// The /metrics text, from one reading of the figures.
#include "metrics.h"

#include <cstdio>

#include "razova/razova.h"

namespace {

// Taken while the program's statics are made: before main, so the start.
const double g_processStart =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Gathers the text in out_ by appending, so the order of calls is the order of the output. Nothing
// here checks that order: a caller opens a family first and then adds all its samples before the
// next family, since the format wants the lines of one family together.
class Text {
public:
    // HELP and TYPE once per family, then its samples.
    void Family(const char *name, const char *type, const char *help)
    {
        // The help text goes in as it is and must stay on one line, since a line break ends a HELP
        // line.
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const char *name, const std::string &labels, uint64_t value)
    {
        Line(name, labels, std::to_string(value));
    }
    // Takes the value as ready text, so that figures with decimals can pass through it too; Sample
    // comes here once it has turned its integer into text.
    void Line(const char *name, const std::string &labels, const std::string &value)
    {
        out_ += name;
        // Labels come as finished name="value" pairs without the braces. With state="idle" and 3
        // the line ends in {state="idle"} 3; with no labels the braces are left out.
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + value + "\n";
    }
    // A family of one unlabelled sample.
    void One(const char *name, const char *type, const char *help, uint64_t value)
    {
        Family(name, type, help);
        Sample(name, "", value);
    }
    std::string out_;
};

std::string Seconds(double s)
{
    char text[32];
    // Six decimals keep every microsecond: 1.5 gives 1.500000. A present-day start time takes 17
    // characters, well within the buffer.
    std::snprintf(text, sizeof text, "%.6f", s);
    return text;
}

}  // namespace

// The bounds must rise, since Observe stops at the first one that is not below the time, and there
// must be BOUNDS of them, since missing ones would be zero. They also become the le labels, so
// changing one changes the series that are written.
const double PxLatency::UPPER[PxLatency::BOUNDS] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};

void PxLatency::Observe(std::chrono::steady_clock::duration elapsed)
{
    const double s = std::chrono::duration<double>(elapsed).count();
    // A time equal to a bound belongs to that bound's bucket, as le means "at most". 3 ms passes
    // 0.001 and 0.0025 and stops at index 2 (0.005); 12 s passes all the bounds and ends at index
    // BOUNDS, the extra bucket.
    int i = 0;
    while (i < BOUNDS && s > UPPER[i]) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    // Whole microseconds are added and the rest is cut off, so an observation under 1 µs is
    // counted in its bucket but adds 0 here.
    sumMicros.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
                        std::memory_order_relaxed);
}

// The position ties a status to its slot in counts and in the refusals of a reading. A new status
// needs KINDS raised with it, and slot 0 must stay the one for "other".
const int PxRefusals::STATUS[PxRefusals::KINDS] = {0, 400, 403, 407, 502, 504, 508};

void PxRefusals::Count(int status)
{
    // Searches from the end and falls through to slot 0 when nothing matches: 407 stops at index
    // 3, while 418 runs down to 0. The 0 stored there is never compared.
    int i = KINDS - 1;
    while (i > 0 && STATUS[i] != status) --i;
    counts[i].fetch_add(1, std::memory_order_relaxed);
}

void PxReadLatency(const PxLatency &latency, PxMetricsFigures *figures)
{
    // The sum is read first: a reader may see an observation in the sum
    // a moment before its bucket, never a count without its time.
    figures->latencySumMicros = latency.sumMicros.load(std::memory_order_relaxed);
    // Runs to BOUNDS inclusive to take the bucket above the last bound. The counts are copied as
    // they are; PxMetricsText does the summing.
    for (int i = 0; i <= PxLatency::BOUNDS; ++i)
        figures->latency[i] = latency.buckets[i].load(std::memory_order_relaxed);
}

// The value stays the same for the whole run, even if the system clock is set later. Code that
// runs while other files' statics are made may still get 0.
double PxProcessStartSeconds() { return g_processStart; }

std::string PxMetricsText(const PxMetricsFigures &f)
{
    Text t;
    t.Family("pxproxy_requests_total", "counter", "Proxy requests by how they were answered.");
    t.Sample("pxproxy_requests_total", "result=\"hit\"", f.hits);
    t.Sample("pxproxy_requests_total", "result=\"miss\"", f.misses);
    t.Sample("pxproxy_requests_total", "result=\"revalidated\"", f.revalidated);
    t.Sample("pxproxy_requests_total", "result=\"refused_by_rule\"", f.ruleRefused);
    t.Sample("pxproxy_requests_total", "result=\"loop_refused\"", f.loopsRefused);
    t.Family("pxproxy_errors_total", "counter", "Answers the proxy gave itself, by status.");
    // Starts at 1 because slot 0 has no status of its own and would be labelled "0"; its count
    // follows as "other".
    for (int i = 1; i < PxRefusals::KINDS; ++i)
        t.Sample("pxproxy_errors_total", "status=\"" + std::to_string(PxRefusals::STATUS[i]) + "\"", f.refusals[i]);
    t.Sample("pxproxy_errors_total", "status=\"other\"", f.refusals[0]);
    t.One("pxproxy_forwarded_total", "counter", "Requests sent on to a next hop, resends included.", f.forwarded);
    t.One("pxproxy_client_received_bytes_total", "counter", "Request bytes from clients sent on to a next hop.",
          f.requestBytes);
    t.One("pxproxy_client_sent_bytes_total", "counter", "Answer bytes sent to clients, from a next hop or the cache.",
          f.clientBytes);
    t.One("pxproxy_next_hop_received_bytes_total", "counter", "Answer bytes received from next hops.", f.nextHopBytes);
    t.Family("pxproxy_link_original_bytes_total", "counter",
             "Bytes over the compressed link, before compressing or after inflating.");
    t.Sample("pxproxy_link_original_bytes_total", "direction=\"sent\"", f.sentOriginal);
    t.Sample("pxproxy_link_original_bytes_total", "direction=\"received\"", f.receivedOriginal);
    t.Family("pxproxy_link_compressed_bytes_total", "counter", "Bytes over the compressed link, as they went over it.");
    t.Sample("pxproxy_link_compressed_bytes_total", "direction=\"sent\"", f.sentCompressed);
    t.Sample("pxproxy_link_compressed_bytes_total", "direction=\"received\"", f.receivedCompressed);
    t.One("pxproxy_cache_open", "gauge", "Whether the disk cache is in use.", f.cacheOpen ? 1 : 0);
    t.One("pxproxy_cache_entries", "gauge", "Entries in the disk cache.", f.cacheEntries);
    t.One("pxproxy_cache_used_bytes", "gauge", "Bytes the disk cache's entries take.", f.cacheBytes);
    t.One("pxproxy_cache_limit_bytes", "gauge", "The size the disk cache is kept at.", f.cacheLimit);
    t.Family("pxproxy_connections", "gauge", "Client connections: serving a request, or waiting for one.");
    t.Sample("pxproxy_connections", "state=\"active\"", f.activeConnections);
    t.Sample("pxproxy_connections", "state=\"idle\"", f.idleConnections);
    t.One("pxproxy_tunnels", "gauge", "Open CONNECT tunnels.", f.tunnels);
    t.One("pxproxy_heartbeats_answered_total", "counter", "Heartbeats answered.", f.heartbeats);
    // When proofs are not checked the whole family is left out, heading included, so its absence
    // differs from a row of zeros.
    if (f.admitting) {
        t.Family("pxproxy_link_admissions_total", "counter",
                 "Requests of children by what their session proof came to.");
        for (int i = 0; i < PX_ADMIT_RESULTS; ++i)
            t.Sample("pxproxy_link_admissions_total", std::string("result=\"") + PxAdmitName(i) + "\"",
                     f.admissions[i]);
    }
    t.Family("pxproxy_configure_requests_total", "counter", "Configure requests by their answer.");
    t.Sample("pxproxy_configure_requests_total", "answer=\"accepted\"", f.configuresAccepted);
    t.Sample("pxproxy_configure_requests_total", "answer=\"refused\"", f.configuresRefused);
    t.Sample("pxproxy_configure_requests_total", "answer=\"parent_failed\"", f.configuresParentFailed);
    t.One("pxproxy_push_sent_total", "counter", "Answers sent ahead to children.", f.pushSent);
    t.One("pxproxy_push_skipped_total", "counter",
          "Subresources announced to children and not sent: not to be kept fresh, past the budget, failed.",
          f.pushSkipped);
    t.One("pxproxy_push_stored_total", "counter", "Answers sent ahead by the parent and kept in the cache.",
          f.pushStored);
    t.One("pxproxy_push_waits_total", "counter", "Requests that waited for an answer announced ahead.", f.pushWaits);
    t.One("pxproxy_push_waiting", "gauge", "Requests waiting now for an answer announced ahead.", f.pushWaiting);
    t.One("pxproxy_access_log_lines_total", "counter", "Lines written to the access log.", f.accessLogWritten);
    t.One("pxproxy_access_log_dropped_total", "counter",
          "Access log lines dropped: the buffer was full or the write failed.", f.accessLogDropped);

    // One heading serves the whole histogram; its samples carry the suffixes _bucket, _sum and
    // _count on this name.
    const char *h = "pxproxy_forward_duration_seconds";
    t.Family(h, "histogram", "Time from a forwarded request's head to the end of its answer.");
    uint64_t below = 0;
    for (int i = 0; i <= PxLatency::BOUNDS; ++i) {
        // Histogram buckets are cumulative in this format: stored counts of 4, 1 and 0 are written
        // as 4, 5 and 5.
        below += f.latency[i];
        char le[32];
        // %g drops trailing zeros, so the labels read 0.0025, 1 and 10. The last bucket has no
        // entry in UPPER and gets +Inf, which the format requires.
        if (i < PxLatency::BOUNDS) std::snprintf(le, sizeof le, "le=\"%g\"", PxLatency::UPPER[i]);
        else std::snprintf(le, sizeof le, "le=\"+Inf\"");
        t.Sample("pxproxy_forward_duration_seconds_bucket", le, below);
    }
    t.Line("pxproxy_forward_duration_seconds_sum", "", Seconds(static_cast<double>(f.latencySumMicros) / 1e6));
    // After the loop below holds the total, so the count equals the +Inf bucket, as the format
    // demands, without a counter of its own.
    t.Sample("pxproxy_forward_duration_seconds_count", "", below);

    t.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    t.Line("process_start_time_seconds", "", Seconds(PxProcessStartSeconds()));
    t.Family("pxproxy_build_info", "gauge", "The proxy's version; always 1.");
    const std::string version = std::to_string(RAZOVA_VERSION_MAJOR) + "." + std::to_string(RAZOVA_VERSION_MINOR) +
                                "." + std::to_string(RAZOVA_VERSION_PATCH);
    // The version is carried by the label and the 1 is only a carrier, since a sample's value must
    // be a number.
    t.Sample("pxproxy_build_info", "version=\"" + version + "\"", 1);
    return t.out_;
}
