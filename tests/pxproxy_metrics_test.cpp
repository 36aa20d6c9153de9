// pxproxy's /metrics: its text parsed back after traffic of known kinds,
// and the control port's rules for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "proxy_support.h"
#include "razova/razova.h"
#include "test_support.h"
#include "web_origin.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using test::Answer;
using test::FieldOf;

// The samples of a metrics text by series ("name{labels}"), its answer's
// head beside them.
struct Metrics {
    std::string head;
    std::map<std::string, double> samples;
    double operator[](const std::string &series) const
    {
        auto it = samples.find(series);
        return it == samples.end() ? -1 : it->second;
    }
};

std::string MetricsAnswer(uint16_t port)
{
    return test::FullExchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

Metrics ReadMetrics(uint16_t port)
{
    Metrics m;
    const std::string answer = MetricsAnswer(port);
    const size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return m;
    m.head = answer.substr(0, body);
    for (size_t pos = body + 4, end; (end = answer.find('\n', pos)) != std::string::npos; pos = end + 1) {
        const std::string line = answer.substr(pos, end - pos);
        const size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
        const std::string value = line.substr(space + 1);
        char *rest = nullptr;
        const double v = std::strtod(value.c_str(), &rest);
        if (value.empty() || *rest) ADD_FAILURE() << "not a sample: " << line;
        else m.samples[line.substr(0, space)] = v;
    }
    return m;
}

const char *const LATENCY = "pxproxy_forward_duration_seconds";

// The histogram's buckets never fall and its +Inf bucket is its count.
void ExpectCumulative(const Metrics &m)
{
    double last = 0;
    int buckets = 0;
    for (const auto &[series, value] : m.samples) {
        if (series.rfind(std::string(LATENCY) + "_bucket{", 0) != 0) continue;
        ++buckets;
        if (series.find("+Inf") == std::string::npos) continue;
        EXPECT_EQ(value, m[std::string(LATENCY) + "_count"]);
    }
    EXPECT_EQ(14, buckets) << "1 ms .. 10 s and +Inf";
    // In the order of the bounds (the map's order is the texts').
    for (const char *le :
         {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
        const double v = m[std::string(LATENCY) + "_bucket{le=\"" + le + "\"}"];
        EXPECT_LE(last, v) << le;
        last = v;
    }
}

TEST(PxMetrics, SeriesMoveByTheRequestsTheyCount)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    test::Proxy p;
    ASSERT_TRUE(test::Start(&p, test::NewDir("proxy"), " -S32"));

    const Metrics before = ReadMetrics(p.port);
    EXPECT_NE(std::string::npos, before.head.find("Content-Type: text/plain; version=0.0.4")) << before.head;
    EXPECT_EQ(1, before["pxproxy_build_info{version=\"" + std::to_string(RAZOVA_VERSION_MAJOR) + "." +
                        std::to_string(RAZOVA_VERSION_MINOR) + "." + std::to_string(RAZOVA_VERSION_PATCH) + "\"}"]);
    EXPECT_EQ(32.0 * 1048576, before["pxproxy_cache_limit_bytes"]);
    EXPECT_GT(before["process_start_time_seconds"], 1.6e9);
    ExpectCumulative(before);

    // A miss, then a hit of the same URL, a destination outside the allowed
    // networks, and a copy the origin confirms (its first fetch a miss).
    const std::string url = origin.Url("/text/metrics");
    std::string miss = test::Get(p.port, url);
    EXPECT_EQ("", FieldOf(miss, "X-Cache")) << miss;
    std::string hit = test::Get(p.port, url);
    EXPECT_EQ("HIT", FieldOf(hit, "X-Cache")) << hit;
    std::string refused = test::Get(p.port, "http://10.0.0.1/");
    EXPECT_EQ(0u, refused.find("HTTP/1.0 403")) << refused;
    test::Get(p.port, origin.Url("/etag/metrics"));
    std::string confirmed = test::Get(p.port, origin.Url("/etag/metrics"));
    EXPECT_EQ("REVALIDATED", FieldOf(confirmed, "X-Cache")) << confirmed;

    const Metrics after = ReadMetrics(p.port);
    struct Moved {
        const char *series;
        double by;
    } moved[] = {
        {"pxproxy_requests_total{result=\"miss\"}", 2},
        {"pxproxy_requests_total{result=\"hit\"}", 1},
        {"pxproxy_requests_total{result=\"refused_by_rule\"}", 1},
        {"pxproxy_requests_total{result=\"revalidated\"}", 1},
        {"pxproxy_requests_total{result=\"loop_refused\"}", 0},
        {"pxproxy_errors_total{status=\"403\"}", 1},
        {"pxproxy_errors_total{status=\"502\"}", 0},
        {"pxproxy_forwarded_total", 3},
        {"pxproxy_cache_entries", 2},
        // Every request sent on and answered: the misses and the revalidation.
        {"pxproxy_forward_duration_seconds_count", 3},
    };
    for (const Moved &m : moved) {
        SCOPED_TRACE(m.series);
        ASSERT_NE(-1, before[m.series]);
        EXPECT_EQ(m.by, after[m.series] - before[m.series]);
    }
    ExpectCumulative(after);
    // The origin's answer, twice, went to the clients.
    const double toClients = after["pxproxy_client_sent_bytes_total"] - before["pxproxy_client_sent_bytes_total"];
    EXPECT_GE(toClients, 2.0 * test::OriginText("/text/metrics").size());
    EXPECT_GT(after["pxproxy_cache_used_bytes"], before["pxproxy_cache_used_bytes"]);
    EXPECT_GT(after["pxproxy_client_received_bytes_total"], before["pxproxy_client_received_bytes_total"]);
    EXPECT_TRUE(test::Stop(&p));
}

// /metrics is a control request: the same rules as /status.
TEST(PxMetrics, AnsweredUnderTheControlRules)
{
    test::Proxy p;
    ASSERT_TRUE(test::Start(&p, test::NewDir("proxy")));
    struct Case {
        const char *what;
        std::string request;
        const char *status;
        bool body;
    } cases[] = {
        {"no Host, as the library asks", "GET http://127.0.0.1/metrics HTTP/1.1\r\n\r\n", "200", true},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", "200", false},
        {"a foreign Host, as a page would send", "GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = test::FullExchange(p.port, c.request);
        EXPECT_EQ(0u, answer.find(std::string("HTTP/1.0 ") + c.status)) << answer;
        EXPECT_EQ(c.body, answer.find("# TYPE pxproxy_requests_total counter") != std::string::npos) << answer;
    }
    EXPECT_TRUE(test::Stop(&p));
}

#ifndef _WIN32
// The format's own checker reads the text after traffic of every kind the
// histogram and the link counters see. ctest unpacks it first
// (scripts/promtool.sh); without it this fails rather than passes unseen.
TEST(PxMetricsPromtool, CheckerFindsNoProblem)
{
    const char *promtool = std::getenv("RAZOVA_PROMTOOL");
    ASSERT_TRUE(promtool && *promtool) << "RAZOVA_PROMTOOL names no checker: scripts/promtool.sh <build dir>";
    ASSERT_EQ(0, access(promtool, X_OK)) << promtool;
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    test::Proxy p;
    ASSERT_TRUE(test::Start(&p, test::NewDir("proxy")));
    test::Get(p.port, origin.Url("/text/checked"));
    test::Get(p.port, origin.Url("/text/checked"));
    test::Get(p.port, "http://10.0.0.1/");
    const std::string answer = MetricsAnswer(p.port);
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body) << answer;
    const std::string file = test::NewDir("metrics") + "/metrics.txt";
    std::ofstream(file, std::ios::binary) << answer.substr(body + 4);
    // Problems (lint ones included) are printed and make the exit status 1.
    FILE *run = popen(("'" + std::string(promtool) + "' check metrics < '" + file + "' 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, run);
    std::string said;
    char piece[512];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, run)) > 0;) said.append(piece, n);
    EXPECT_EQ(0, pclose(run)) << said;
    EXPECT_EQ("", said);
    EXPECT_TRUE(test::Stop(&p));
}
#endif

}  // namespace
