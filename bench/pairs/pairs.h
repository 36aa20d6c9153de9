// Side-by-side measurements: each of the library's hot paths timed against
// the least a program could do for the same effect, in the same run, so that
// the ratio holds on a busy machine where absolute times do not.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "razova/razova.h"

namespace pairs {

// How much of each pair to run.
struct Options {
    bool smoke = false;       // a few iterations of everything: proves it runs
    bool quick = false;       // a shorter idle pair
    std::string pxproxy;      // the proxy executable
    std::string workDir;      // scratch room for proxy directories
    std::string s6Dir;        // where s6-supervise lives ("" when absent)
    std::string supervisord;  // the supervisord program ("" when absent)
    std::string tag;          // marks the rows, e.g. "wine"
    int cycles(int full, int few) const { return smoke ? few : full; }
};

// One line of the table. For rates (higher is better) `higherIsBetter` turns
// the ratio's target around.
struct Row {
    std::string pair;
    std::string unit;  // "us", "ms", "jobs/s", ...
    double median = 0, p99 = -1;
    double floorMedian = -1;  // -1: this row has no floor of its own
    double ratio = -1;
    std::string target;  // as written in the README
    int met = -1;        // 1 met, 0 missed, -1 nothing to judge
    std::string note;
    bool failed = false;  // the pair could not be measured
};

// A row that says why a pair could not run; failed unless it was skipped.
Row Unmeasured(const std::string &pair, const std::string &why, bool failed);

struct Summary {
    double median, p99;
    size_t count;
};
Summary Summarise(std::vector<double> values);

inline double NowUs()
{
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// Latency rows: the median ratio against limit, and the p99 ratio against
// p99Limit when that is positive.
void AddLatencyRows(std::vector<Row> *rows, const std::string &pair, const std::string &unit, const Summary &ours,
                    const Summary &floor, double limit, double p99Limit);

// Runs both sides in alternating blocks, so that both see the same moments
// of a busy machine; each call answers one sample in us, or -1 to stop. The
// first tenth of the first block of each side warms up and is not kept.
// False when a side stopped.
bool Alternate(const Options &o, int blocks, int perBlock, const std::function<double()> &ours,
               const std::function<double()> &floor, std::vector<double> *oursOut, std::vector<double> *floorOut);

// The pairs; each appends its rows, or a row whose note says why it could
// not run.
void QueuePath(const Options &o, std::vector<Row> *rows);
void QueueThroughput(const Options &o, std::vector<Row> *rows);
void SyncRoundTrip(const Options &o, std::vector<Row> *rows);
void ConfigureExchange(const Options &o, std::vector<Row> *rows);
void Restart(const Options &o, std::vector<Row> *rows);
void FreePortSearch(const Options &o, std::vector<Row> *rows);
void IdleCost(const Options &o, std::vector<Row> *rows);

// Where a completion lands, whichever side produced it: Land records the
// moment; AwaitLanding waits for it and answers the latency in us since t0,
// or -1 when nothing landed within 10 s or the result was not PXR_OK.
void Land(int32_t result);
void RAZOVA_CALL Completed(int32_t result, int32_t value);
double AwaitLanding(double t0);
// Waits for a landing whose time does not matter: its result, or -1.
int32_t AwaitResult();

// The library, initialised for one pair and torn down after it.
bool StartLibrary();
void StopLibrary();
// A fresh directory under o.workDir.
std::string NewWorkDir(const Options &o, const std::string &name);
// A loopback port below 32768 that no one listens on now, from a range that
// changes with `slot` so that pairs keep apart.
uint16_t UnusedPort(int slot);

}  // namespace pairs
