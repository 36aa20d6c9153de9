// razova_pairs: runs the pairs and prints their table.
//   razova_pairs [--smoke] [--quick] [--pairs 1,2,5] [--pxproxy PATH]
//                [--work DIR] [--s6 DIR] [--supervisord PATH] [--tag TEXT]
//                [--no-header]
//   razova_pairs --probe PORT   exit 0 when 127.0.0.1:PORT takes a connection
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <string>
#include <vector>

#include "pairs.h"
#include "platform/platform.h"
#include "raw.h"

namespace {

// Negative stands for "no figure". The larger the value, the fewer decimals, to keep the columns
// narrow: 1.234 gives "1.23", 12.34 "12.3", 250.4 "250" and 123456 "1.23e+05".
std::string Number(double v)
{
    if (v < 0) return "-";
    char text[32];
    if (v >= 100000) std::snprintf(text, sizeof text, "%.3g", v);
    else if (v >= 100) std::snprintf(text, sizeof text, "%.0f", v);
    else if (v >= 10) std::snprintf(text, sizeof text, "%.1f", v);
    else std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

void PrintHeader()
{
    std::printf("%-46s %10s %10s %12s %7s %-16s %s\n", "pair", "median", "p99", "floor median", "ratio", "target",
                "result");
}

void PrintRow(const pairs::Row &r, const std::string &tag)
{
    std::string name = r.pair;
    if (!r.unit.empty()) name += " (" + r.unit + ")";
    if (!tag.empty()) name = "[" + tag + "] " + name;
    // Three states: 1 and 0 are judged, and -1 marks a row with nothing to judge, which must not
    // read as missed.
    const char *result = r.met == 1 ? "met" : r.met == 0 ? "missed" : "-";
    std::printf("%-46s %10s %10s %12s %7s %-16s %s\n", name.c_str(), Number(r.median).c_str(), Number(r.p99).c_str(),
                Number(r.floorMedian).c_str(), r.ratio < 0 ? "-" : Number(r.ratio).c_str(), r.target.c_str(), result);
    if (!r.note.empty()) std::printf("    %s\n", r.note.c_str());
    // Output to a pipe or file is buffered in full, so without the flush finished rows would stay
    // unseen while a later pair runs.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    pairs::Options o;
#ifdef RAZOVA_PAIRS_PXPROXY
    // The build's own path is only a default; --pxproxy replaces it.
    o.pxproxy = RAZOVA_PAIRS_PXPROXY;
#endif
    std::set<int> wanted = {1, 2, 3, 4, 5, 6};
    bool header = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves `i` on to the value, so that the loop does not take it for an option next. It must
        // be called once per option, and it ends the program with 2 when nothing follows.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--smoke") o.smoke = true;
        else if (a == "--quick") o.quick = true;
        else if (a == "--no-header") header = false;
        else if (a == "--probe") {
            // A readiness check for a peer supervisor: 0 once the port
            // takes a connection.
            uint16_t granted = 0;
            // The probe connects from inside the parsing loop, before the start-up further down,
            // so it needs its own. It returns from here too, which is why it needs no --work and
            // leaves later arguments unread.
            OsSocketStartup(0x0202, &granted);
            return pairs::RawConnect(static_cast<uint16_t>(std::atoi(value().c_str()))) ? 0 : 1;
        } else if (a == "--pxproxy") o.pxproxy = value();
        else if (a == "--work") o.workDir = value();
        else if (a == "--s6") o.s6Dir = value();
        else if (a == "--supervisord") o.supervisord = value();
        else if (a == "--tag") o.tag = value();
        else if (a == "--pairs") {
            wanted.clear();
            const std::string list = value();
            // For "1,2,5" strtol stops at each comma and the next round starts behind it. Text
            // that is no number ends the list but keeps what came before: "1,x" runs pair 1. A
            // number that no pair has is stored and matches nothing.
            for (const char *p = list.c_str(); *p;) {
                char *end = nullptr;
                long n = std::strtol(p, &end, 10);
                if (end == p) break;
                wanted.insert(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // The minimal supervisor starts it from inside the proxy's directory.
    std::error_code error;
    if (!o.pxproxy.empty()) o.pxproxy = std::filesystem::absolute(o.pxproxy, error).string();
    if (o.workDir.empty()) {
        std::fprintf(stderr, "--work DIR is needed: the proxies' directories go there\n");
        return 2;
    }
    uint16_t granted = 0;
    OsSocketStartup(0x0202, &granted);  // the floors' own sockets

    if (header) PrintHeader();
    typedef void (*PairFn)(const pairs::Options &, std::vector<pairs::Row> *);
    // Number 1 stands twice, so --pairs 1 runs both the queue's path and its throughput. Pairs run
    // in the order of this table, whatever the order given to --pairs.
    const struct {
        int number;
        PairFn run;
    } all[] = {
        {1, pairs::QueuePath}, {1, pairs::QueueThroughput}, {2, pairs::SyncRoundTrip}, {3, pairs::ConfigureExchange},
        {4, pairs::Restart},   {5, pairs::FreePortSearch},  {6, pairs::IdleCost},
    };
    bool failed = false;
    for (const auto &p : all) {
        if (!wanted.count(p.number)) continue;
        // A new list for each pair, so that its rows are printed before the next pair starts and
        // none is printed twice.
        std::vector<pairs::Row> rows;
        p.run(o, &rows);
        for (const pairs::Row &r : rows) {
            PrintRow(r, o.tag);
            // Once set it stays set: a later pair that succeeds does not clear an earlier failure.
            failed = failed || r.failed;
        }
    }
    OsSocketCleanup();
    // A missed target is for the reader; only a pair that could not be
    // measured fails the run.
    return failed ? 1 : 0;
}
