/*
 * Holds what the pairs share: catching a completion and its time, sampling two sides in turn,
 * turning samples into judged rows, and setting up the library, directories and ports. A
 * completion stores its result and moment in one global slot and wakes the waiter, which empties
 * the slot again. So operations must go one at a time, each awaited before the next starts.
 * Samples kept by Alternate are meant to pass through Summarise into AddLatencyRows.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/state.h"
#include "core/lifecycle.h"
#include "pairs.h"
#include "platform/platform.h"

namespace pairs {

namespace {
// One slot, not a queue: a second landing before the wait replaces the first. `done` keeps a
// landing that comes before anyone waits, and tells a real wake-up from a spurious one.
struct Landing {
    std::mutex lock;
    std::condition_variable landed;
    bool done = false;
    double at = 0;
    int32_t result = -1;
} g_landing;
}  // namespace

void Land(int32_t result)
{
    // Taken before the lock, so that waiting for the lock does not count as latency.
    double now = NowUs();
    {
        std::lock_guard<std::mutex> guard(g_landing.lock);
        g_landing.at = now;
        g_landing.result = result;
        g_landing.done = true;
    }
    // Outside the lock: the woken host would block on it at once.
    g_landing.landed.notify_one();
}

void RAZOVA_CALL Completed(int32_t result, int32_t) { Land(result); }

namespace {
// The landing's result and moment, or false when none came within 10 s.
bool Landed(int32_t *result, double *at)
{
    std::unique_lock<std::mutex> guard(g_landing.lock);
    if (!g_landing.landed.wait_for(guard, std::chrono::seconds(10), [] { return g_landing.done; })) return false;
    // Empties the slot; otherwise the next wait would return at once with this old result.
    g_landing.done = false;
    *result = g_landing.result;
    *at = g_landing.at;
    return true;
}
}  // namespace

double AwaitLanding(double t0)
{
    int32_t result = -1;
    double at = 0;
    // t0 must come from NowUs, the clock that Land reads. The span ends at the landing, so the
    // time this thread takes to wake is not in it.
    return Landed(&result, &at) && result == PXR_OK ? at - t0 : -1;
}

int32_t AwaitResult()
{
    int32_t result = -1;
    double at = 0;
    return Landed(&result, &at) ? result : -1;
}

Summary Summarise(std::vector<double> values)
{
    if (values.empty()) return {-1, -1, 0};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        // Nearest rank, counted from 0: with 10 values the median is ceil(5) - 1 = 4, the fifth
        // smallest, and the p99 is ceil(9.9) - 1 = 9, the largest.
        size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
        return values[std::min(i, values.size() - 1)];
    };
    return {at(0.5), at(0.99), values.size()};
}

void AddLatencyRows(std::vector<Row> *rows, const std::string &pair, const std::string &unit, const Summary &ours,
                    const Summary &floor, double limit, double p99Limit)
{
    Row r;
    r.pair = pair;
    r.unit = unit;
    r.median = ours.median;
    r.p99 = ours.p99;
    r.floorMedian = floor.median;
    // Below 1 means faster than the floor. For example, 11 us against 10 us is 1.1, which meets a
    // limit of 1.2.
    r.ratio = ours.median / floor.median;
    char target[32];
    std::snprintf(target, sizeof target, "<= %.1fx", limit);
    r.target = target;
    r.met = r.ratio <= limit ? 1 : 0;
    char note[96];
    std::snprintf(note, sizeof note, "%zu samples; floor p99 %.2f %s", ours.count, floor.p99, unit.c_str());
    r.note = note;
    rows->push_back(r);
    if (p99Limit <= 0) return;
    Row q;
    q.pair = pair + ", p99";
    q.unit = unit;
    q.median = ours.p99;
    q.floorMedian = floor.p99;  // the floor's p99 is what this row compares with
    q.ratio = ours.p99 / floor.p99;
    std::snprintf(target, sizeof target, "p99 <= %.1fx", p99Limit);
    q.target = target;
    q.met = q.ratio <= p99Limit ? 1 : 0;
    q.note = "this row's figures are p99s: ours, then the floor's";
    rows->push_back(q);
}

bool Alternate(const Options &o, int blocks, int perBlock, const std::function<double()> &ours,
               const std::function<double()> &floor, std::vector<double> *oursOut, std::vector<double> *floorOut)
{
    blocks = o.cycles(blocks, 2);
    perBlock = o.cycles(perBlock, 50);
    for (int b = 0; b < blocks; ++b)
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < perBlock; ++i) {
                double us = side == 0 ? ours() : floor();
                // A negative sample ends both sides at once; the samples stored before it stay in
                // the output vectors.
                if (us < 0) return false;
                // With 300 calls a block, the first 30 of each side are dropped, in block 0 only.
                // A smoke run has 2 blocks of 50 and drops 5, which leaves 95 samples a side.
                if (b > 0 || i >= perBlock / 10) (side == 0 ? oursOut : floorOut)->push_back(us);
            }
    return true;
}

Row Unmeasured(const std::string &pair, const std::string &why, bool failed)
{
    Row r;
    r.pair = pair;
    // The field's default of 0 would print as a real figure; a negative one prints as "-".
    r.median = -1;
    r.note = why;
    r.failed = failed;
    return r;
}

bool StartLibrary() { return PXInitialize(1) == PXR_OK; }

void StopLibrary() { PXUninitialize(); }

std::string NewWorkDir(const Options &o, const std::string &name)
{
    // Counts over the whole process, so that two calls with the same name get different
    // directories.
    static int serial = 0;
    std::string dir = o.workDir + OS_PATH_SEPARATOR + name + "-" + std::to_string(++serial);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    return error ? "" : dir;
}

uint16_t UnusedPort(int slot)
{
    // Each slot its own hundred ports, between the test suite's leases
    // (20000..31999) and the ephemeral range (32768 on), so that a suite
    // running meanwhile takes none of them.
    const uint32_t base = 32000 + static_cast<uint32_t>(slot) * 100;
    const uint32_t loopback = OsParseIPv4("127.0.0.1");
    // Slot 3 tries 32300 to 32399. Slots up to 6 end at 32699; slot 7 would already reach past
    // 32767.
    for (uint32_t p = base; p < base + 100; ++p) {
        OsSocket s = OsTcpSocket();
        if (s == OS_INVALID_SOCKET) return 0;
        bool free = OsBind(s, loopback, static_cast<uint16_t>(p));
        // Closed before the port is handed out, so that the proxy can bind it. The port is
        // therefore found free, not reserved. 0 means that no socket could be made or that all
        // hundred were taken.
        OsCloseSocket(s);
        if (free) return static_cast<uint16_t>(p);
    }
    return 0;
}

}  // namespace pairs
