// The queue path, its throughput and the synchronous round trip, against a
// bare mutex and condition variable handing the same work to one thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "api/exports.h"
#include "core/state.h"
#include "pairs.h"

namespace pairs {
namespace {

// The floor: one thread that takes items from a guarded deque.
struct BareQueue {
    struct Item {
        void (*run)(void *);
        void *argument;
    };
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> items;
    bool quit = false;
    std::thread thread;

    BareQueue()
    {
        thread = std::thread([this] {
            for (;;) {
                Item item;
                {
                    std::unique_lock<std::mutex> guard(lock);
                    wake.wait(guard, [this] { return quit || !items.empty(); });
                    if (items.empty()) return;
                    item = items.front();
                    items.pop_front();
                }
                item.run(item.argument);
            }
        });
    }
    ~BareQueue()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            quit = true;
        }
        wake.notify_one();
        thread.join();
    }
    void Push(void (*run)(void *), void *argument)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            items.push_back({run, argument});
        }
        wake.notify_one();
    }
};

void BareLand(void *) { Land(PXR_OK); }

// The Windows build runs under wine, where every wait, release and lock of
// a kernel object is a round trip to the wine server that the floor's
// in-process locks never make: its goal is looser.
#ifdef _WIN32
const double QUEUE_PATH_LIMIT = 2.0;
#else
const double QUEUE_PATH_LIMIT = 1.1;
#endif

// Whatever the job is, it ends at once in its handler.
bool QueueInstantJob() { return PXMonitorConfig(Completed, 0, 0, 0, -1, 0) == PXR_OK; }

}  // namespace

void QueuePath(const Options &o, std::vector<Row> *rows)
{
    const char *pair = "1 queue path, export to callback";
    if (!StartLibrary()) return rows->push_back(Unmeasured(pair, "PXInitialize failed", true));
    BareQueue bare;
    std::vector<double> ours, floor;
    bool ok = Alternate(
        o, 200, 100,
        [] {
            double t0 = NowUs();
            return QueueInstantJob() ? AwaitLanding(t0) : -1;
        },
        [&] {
            double t0 = NowUs();
            bare.Push(BareLand, nullptr);
            return AwaitLanding(t0);
        },
        &ours, &floor);
    StopLibrary();
    if (!ok) return rows->push_back(Unmeasured(pair, "a job was refused or its callback did not come", true));
    AddLatencyRows(rows, pair, "us", Summarise(ours), Summarise(floor), QUEUE_PATH_LIMIT, 1.5);
}

namespace {

// Counts completions down to zero and wakes the timer at the last one.
struct Countdown {
    std::atomic<int64_t> left{0};
    std::atomic<int64_t> failed{0};
    std::mutex lock;
    std::condition_variable zero;
    void One(bool ok)
    {
        if (!ok) ++failed;
        if (--left == 0) {
            std::lock_guard<std::mutex> guard(lock);
            zero.notify_all();
        }
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        return zero.wait_for(guard, std::chrono::seconds(120), [this] { return left.load() == 0; });
    }
} g_countdown;

void RAZOVA_CALL CountedCompletion(int32_t result, int32_t) { g_countdown.One(result == PXR_OK); }
void BareCounted(void *) { g_countdown.One(true); }

// 8 producers queue `total` jobs in all; jobs per second until the last
// completion, or -1.
double Burst(int total, bool library, BareQueue *bare)
{
    const int producers = 8;
    g_countdown.left = total;
    g_countdown.failed = 0;
    std::atomic<int> refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            int mine = total / producers + (t < total % producers ? 1 : 0);
            for (int i = 0; i < mine; ++i) {
                if (!library) bare->Push(BareCounted, nullptr);
                else if (PXMonitorConfig(CountedCompletion, 0, 0, 0, -1, 0) != PXR_OK) {
                    ++refused;
                    g_countdown.One(false);
                }
            }
        });
    double t0 = NowUs();
    go.store(true, std::memory_order_release);
    bool all = g_countdown.Wait();
    double t1 = NowUs();
    for (std::thread &t : threads) t.join();
    if (!all || refused > 0 || g_countdown.failed > 0) return -1;
    return total / ((t1 - t0) / 1e6);
}

}  // namespace

void QueueThroughput(const Options &o, std::vector<Row> *rows)
{
    const char *pair = "1 queue throughput, 8 producers";
    if (!StartLibrary()) return rows->push_back(Unmeasured(pair, "PXInitialize failed", true));
    const int total = o.cycles(100000, 2000), rounds = o.cycles(5, 1);
    std::vector<double> ours, floor;
    bool ok = true;
    {
        BareQueue bare;
        for (int r = 0; r < rounds && ok; ++r) {
            double a = Burst(total, true, nullptr), b = Burst(total, false, &bare);
            ok = a > 0 && b > 0;
            ours.push_back(a);
            floor.push_back(b);
        }
    }
    StopLibrary();
    if (!ok) return rows->push_back(Unmeasured(pair, "a job was refused or a callback did not come", true));
    Row r;
    r.pair = pair;
    r.unit = "jobs/s";
    r.median = Summarise(ours).median;
    r.floorMedian = Summarise(floor).median;
    r.ratio = r.median / r.floorMedian;
    r.target = ">= 0.5x";
    r.met = r.ratio >= 0.5 ? 1 : 0;
    r.note = std::to_string(rounds) + " bursts of " + std::to_string(total) + " jobs each side";
    rows->push_back(r);
}

namespace {

// The floor's round trip: the host hands a request to the thread and waits
// for its answer on a condition of its own.
struct RoundTrip {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    int32_t value = 0;
};

void Answer(void *argument)
{
    RoundTrip *trip = static_cast<RoundTrip *>(argument);
    std::lock_guard<std::mutex> guard(trip->lock);
    trip->value = 42;
    trip->done = true;
    trip->answered.notify_one();
}

bool BareRoundTrip(BareQueue *bare)
{
    RoundTrip trip;
    bare->Push(Answer, &trip);
    std::unique_lock<std::mutex> guard(trip.lock);
    trip.answered.wait(guard, [&] { return trip.done; });
    return trip.value == 42;
}

}  // namespace

void SyncRoundTrip(const Options &o, std::vector<Row> *rows)
{
    const char *pair = "2 PXGetCacheSizeSync round trip";
    if (!StartLibrary()) return rows->push_back(Unmeasured(pair, "PXInitialize failed", true));
    BareQueue bare;
    std::vector<double> ours, floor;
    bool ok = Alternate(
        o, 200, 100,
        [] {
            int32_t size = -1;
            double t0 = NowUs();
            bool answered = PXGetCacheSizeSync(&size) == PXR_OK && size >= 0;
            double t1 = NowUs();
            return answered ? t1 - t0 : -1;
        },
        [&] {
            double t0 = NowUs();
            bool answered = BareRoundTrip(&bare);
            double t1 = NowUs();
            return answered ? t1 - t0 : -1;
        },
        &ours, &floor);
    StopLibrary();
    if (!ok) return rows->push_back(Unmeasured(pair, "a call failed", true));
    AddLatencyRows(rows, pair, "us", Summarise(ours), Summarise(floor), 1.2, 0);
}

}  // namespace pairs
