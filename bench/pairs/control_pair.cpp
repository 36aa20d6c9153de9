// The configure exchange end to end, and the heartbeat, against a bare
// loopback exchange of the same bytes with the same running proxy.
#include <cstring>
#include <string>
#include <vector>

#include "api/exports.h"
#include "contract/control_protocol.h"
#include "control/messages.h"
#include "jobs/worker.h"
#include "pairs.h"
#include "raw.h"

namespace pairs {
namespace {

const uint32_t VISIT_WAIT_MS = 60000;

void CopyStandardRequest(void *argument)
{
    char *request = BuildStandardRequest();
    if (request) *static_cast<std::string *>(argument) = request;
    ReleaseMessageText(request);
}

// On the worker, as the monitor's tick sends it: its time in us, or -1.
void TimeHeartbeat(void *argument)
{
    double t0 = NowUs();
    bool alive = SendHeartbeat() == 0;
    *static_cast<double *>(argument) = alive ? NowUs() - t0 : -1;
}

bool Accepted(const char *answer, int n, const char *tag)
{
    if (n <= 0) return false;
    std::string text(answer, static_cast<size_t>(n));
    return text.find(" 200") != std::string::npos && text.find(tag) != std::string::npos;
}

}  // namespace

void ConfigureExchange(const Options &o, std::vector<Row> *rows)
{
    const char *configure = "3 configure, PXSetScreenName to callback";
    const char *heartbeat = "3 heartbeat exchange";
    std::string dir = NewWorkDir(o, "configure");
    uint16_t port = UnusedPort(3);
    if (dir.empty() || port == 0) return rows->push_back(Unmeasured(configure, "no directory or port", true));
    if (!StartLibrary()) return rows->push_back(Unmeasured(configure, "PXInitialize failed", true));
    if (PXStartupSync("", o.pxproxy.c_str(), dir.c_str(), &port) != PXR_OK) {
        StopLibrary();
        return rows->push_back(Unmeasured(configure, "the proxy did not start: " + o.pxproxy, true));
    }
    // The library's own requests for both names: the bare side alternates
    // them as the library does, so that each is a change for the proxy too.
    std::string requests[2];
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i)
        ok = PXSetScreenName(Completed, i == 0 ? "bench-a" : "bench-b") == PXR_OK && AwaitResult() == PXR_OK &&
             RunOnWorker(CopyStandardRequest, &requests[i], VISIT_WAIT_MS) && !requests[i].empty();
    const std::string beat = HEARTBEAT_REQUEST;
    char answer[1024];
    // Each side's exchange, with the bare one checked as the library checks.
    auto bare = [&](const std::string &bytes, const char *tag) {
        double t0 = NowUs();
        int n = RawExchange(port, bytes, answer, sizeof answer);
        double t1 = NowUs();
        return Accepted(answer, n, tag) ? t1 - t0 : -1;
    };
    std::vector<double> ours, floor, oursBeat, floorBeat;
    int calls = 0, bareCalls = 0;
    ok = ok &&
         Alternate(
             o, 10, 300,
             [&] {
                 // Each call a change, so that each goes to the proxy.
                 const char *name = ++calls % 2 == 1 ? "bench-a" : "bench-b";
                 double t0 = NowUs();
                 return PXSetScreenName(Completed, name) == PXR_OK ? AwaitLanding(t0) : -1;
             },
             [&] { return bare(requests[++bareCalls % 2 == 1 ? 0 : 1], HEADER_CONFIGURE); }, &ours, &floor) &&
         Alternate(
             o, 10, 300,
             [] {
                 double us = -1;
                 return RunOnWorker(TimeHeartbeat, &us, VISIT_WAIT_MS) ? us : -1;
             },
             [&] { return bare(beat, HEADER_HEARTBEAT); }, &oursBeat, &floorBeat);
    PXShutdown(Completed);
    AwaitResult();
    StopLibrary();
    if (!ok) return rows->push_back(Unmeasured(configure, "an exchange was refused or failed", true));
    AddLatencyRows(rows, configure, "us", Summarise(ours), Summarise(floor), 1.2, 0);
    AddLatencyRows(rows, heartbeat, "us", Summarise(oursBeat), Summarise(floorBeat), 1.3, 0);
}

}  // namespace pairs
