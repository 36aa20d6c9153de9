// The control port search over a run of busy ports, against a raw bind loop
// over the same ports.
#include <vector>

#include "pairs.h"
#include "proxy/launch.h"
#include "raw.h"

namespace pairs {
namespace {

// One round over `busy` ports held from an unused base: false when the
// ports could not all be held, or a search did not land on the first port
// past them. Either may be another process taking a port of the run
// meanwhile (two benches at once), so the caller tries again.
bool SearchRound(int busy, int searches, std::vector<double> *ours, std::vector<double> *floor)
{
    const uint16_t base = UnusedPort(5);
    std::vector<intptr_t> held;
    for (int i = 0; base != 0 && i < busy; ++i) {
        intptr_t s = RawListen(static_cast<uint16_t>(base + i));
        if (s < 0) break;
        held.push_back(s);
    }
    bool ok = base != 0 && static_cast<int>(held.size()) == busy;
    const int32_t expected = base + busy;
    for (int i = 0; i < searches && ok; ++i) {
        double t0 = NowUs();
        int32_t a = FindFreePort(base);
        double t1 = NowUs();
        int32_t b = RawBindLoop(base);
        double t2 = NowUs();
        ok = a == expected && b == expected;
        ours->push_back((t1 - t0) / busy);
        floor->push_back((t2 - t1) / busy);
    }
    for (intptr_t s : held) RawClose(s);
    return ok;
}

}  // namespace

void FreePortSearch(const Options &o, std::vector<Row> *rows)
{
    const char *pair = "5 free-port search, per busy port";
    const int busy = o.cycles(64, 16), searches = o.cycles(400, 20);
    std::vector<double> ours, floor;
    bool ok = false;
    for (int round = 0; round < 3 && !ok; ++round) {
        ours.clear();
        floor.clear();
        ok = SearchRound(busy, searches, &ours, &floor);
    }
    if (!ok)
        return rows->push_back(Unmeasured(pair, "the busy ports could not be held, or a search missed them", true));
    AddLatencyRows(rows, pair, "us", Summarise(ours), Summarise(floor), 1.2, 0);
    rows->back().note += "; " + std::to_string(busy) + " busy ports, " + std::to_string(searches) + " searches";
}

}  // namespace pairs
