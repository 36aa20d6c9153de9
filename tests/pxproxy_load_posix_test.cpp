// pxproxy under load: downloads, idle and slow clients, garbage, large
// bodies and a parent that never answers. The heartbeat must keep its
// answer, and the proxy's descriptors and threads (read from /proc) must
// stay bounded and come back to what they were when it was idle.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy_support.h"
#include "test_support.h"

namespace {

using test::FakeParent;
using test::HoldingParent;
using test::Proxy;
using test::Start;
using test::Status;
using test::Stop;

// Entries of a /proc directory of the process: its descriptors or threads.
int CountEntries(uint32_t pid, const char *what)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

struct Figures {
    int descriptors = 0;
    int threads = 0;
};

Figures FiguresOf(const Proxy &p) { return {CountEntries(p.pid, "fd"), CountEntries(p.pid, "task")}; }

// One receive within the library's wait of 4 s, as the library reads it.
// The race detector slows the proxy and the library alike by several
// times, so there the same check allows as many times the wait: what it
// shows is that the load never keeps a heartbeat from its answer.
#if defined(RAZOVA_TSAN)
const int HEARTBEAT_WAIT_MS = 20000;
#else
const int HEARTBEAT_WAIT_MS = 4000;
#endif

bool HeartbeatAnswered(uint16_t port)
{
    std::string answer = test::LibraryExchange(
        port, "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n", HEARTBEAT_WAIT_MS);
    return answer.compare(0, 15, "HTTP/1.0 200 OK") == 0 && answer.find("X-HEARTBEAT: 1\r\n") != std::string::npos;
}

// Sends heartbeats one after the other on a thread of its own while the
// test loads the proxy; counts what came back.
struct HeartbeatProbe {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::thread thread;

    explicit HeartbeatProbe(uint16_t port)
    {
        thread = std::thread([this, port] {
            std::unique_lock<std::mutex> held(lock);
            // Ten a second, the monitor's pace at its quickest and more.
            while (!changed.wait_for(held, std::chrono::milliseconds(100), [this] { return done; })) {
                held.unlock();
                ++sent;
                if (HeartbeatAnswered(port)) ++answered;
                held.lock();
            }
        });
    }
    void Finish()
    {
        {
            std::lock_guard<std::mutex> held(lock);
            done = true;
            changed.notify_all();
        }
        thread.join();
    }
};

// The proxy at rest, once it has served a request: every thread it will
// ever have is running by then.
Figures IdleFigures(const Proxy &p)
{
    EXPECT_TRUE(HeartbeatAnswered(p.port));
    // The proxy closes the heartbeat's socket just after its answer: take
    // the figure once it has held still for a while.
    Figures last = FiguresOf(p);
    int still = 0;
    test::Eventually([&] {
        Figures now = FiguresOf(p);
        still = now.descriptors == last.descriptors && now.threads == last.threads ? still + 1 : 0;
        last = now;
        return still >= 10;
    });
    return last;
}

// Descriptors and threads as they were at rest, within withinMs.
void ExpectBackToIdle(const Proxy &p, const Figures &idle, uint32_t withinMs)
{
    Figures now;
    bool back = test::Eventually(
        [&] {
            now = FiguresOf(p);
            return now.descriptors == idle.descriptors && now.threads == idle.threads;
        },
        withinMs);
    EXPECT_TRUE(back) << now.descriptors << " descriptors, " << now.threads << " threads; at rest " << idle.descriptors
                      << ", " << idle.threads;
}

TEST(PxProxyLoad, HeartbeatsAreAnsweredWhileDownloadsStreamAndIdleConnectionsSit)
{
    HoldingParent parent;
    ASSERT_NE(0, parent.port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("downloads"), test::ParentSwitches(parent.port)));
    const Figures idle = IdleFigures(p);

    const int downloads = 100, idlers = 300;
    std::vector<OsSocket> clients, silent;
    auto closeAll = [&] {
        for (OsSocket s : clients) OsCloseSocket(s);
        for (OsSocket s : silent) OsCloseSocket(s);
    };
    for (int i = 0; i < downloads; ++i) {
        clients.push_back(test::SendRequest(p.port, "GET http://127.0.0.9/file" + std::to_string(i) +
                                                        " HTTP/1.1\r\nHost: 127.0.0.9\r\nConnection: close\r\n\r\n"));
        if (clients.back() == OS_INVALID_SOCKET) closeAll();
        ASSERT_NE(OS_INVALID_SOCKET, clients.back()) << "download " << i << " could not connect";
    }
    for (int i = 0; i < idlers; ++i) {
        silent.push_back(test::ConnectWithin(p.port, 2000));
        if (silent.back() == OS_INVALID_SOCKET) closeAll();
        ASSERT_NE(OS_INVALID_SOCKET, silent.back()) << "idle connection " << i << " could not connect";
    }
    ASSERT_TRUE(test::Eventually([&] { return parent.holding.load() > 0; }));

    int answered = 0;
    const int heartbeats = 10;
    for (int i = 0; i < heartbeats; ++i) answered += HeartbeatAnswered(p.port) ? 1 : 0;
    EXPECT_EQ(heartbeats, answered);
    Figures loaded = FiguresOf(p);
    EXPECT_EQ(idle.threads, loaded.threads) << "a thread per connection";
    EXPECT_LT(loaded.descriptors, 600) << "far from the usual limit of 1024";
    std::map<std::string, std::string> status = Status(p.port);
    EXPECT_EQ("0", status["idle_dropped"]);

    // Every download comes to its end; the idle ones cost nothing lasting.
    parent.Release();
    int complete = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (OsSocket s : clients) {
        std::string answer = test::ReadToEnd(s, deadline);
        OsCloseSocket(s);
        // Ended by the parent's close, the answer comes chunked: whole only
        // with its last chunk.
        const std::string last = "end\r\n0\r\n\r\n";
        if (answer.compare(0, 15, "HTTP/1.1 200 OK") == 0 && answer.size() >= last.size() &&
            answer.compare(answer.size() - last.size(), last.size(), last) == 0)
            ++complete;
    }
    EXPECT_EQ(downloads, complete);
    for (OsSocket s : silent) OsCloseSocket(s);
    ExpectBackToIdle(p, idle, 10000);
    EXPECT_TRUE(Stop(&p));
}

TEST(PxProxyLoad, UnresponsiveParentCostsNothingPastTheConnectDeadline)
{
    test::StuckParent parent;
    ASSERT_NE(0, parent.port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("stuck-parent"), test::ParentSwitches(parent.port)));
    const Figures idle = IdleFigures(p);

    const int forwards = 64;
    std::vector<OsSocket> clients;
    for (int i = 0; i < forwards; ++i)
        clients.push_back(test::SendRequest(p.port, "GET http://127.0.0.9/page" + std::to_string(i) +
                                                        " HTTP/1.1\r\nHost: 127.0.0.9\r\n\r\n"));
    HeartbeatProbe probe(p.port);
    EXPECT_EQ(idle.threads, FiguresOf(p).threads) << "a thread per connect";

    // Each waits out its deadline and is told the parent cannot be reached;
    // the loop never waits for any of them.
    int badGateway = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (OsSocket s : clients) {
        std::string answer = test::ReadToEnd(s, deadline);
        OsCloseSocket(s);
        if (answer.compare(0, 13, "HTTP/1.0 502 ") == 0) ++badGateway;
    }
    probe.Finish();
    EXPECT_EQ(forwards, badGateway);
    EXPECT_GT(probe.sent.load(), 0);
    EXPECT_EQ(probe.sent.load(), probe.answered.load());
    // Nothing of the attempts outlives them: their sockets closed with their deadline.
    ExpectBackToIdle(p, idle, 1000);
    EXPECT_TRUE(Stop(&p));
}

// Slow clients, heads over the limit, garbage and large bodies, all at
// once: each gets its answer or its close, the heartbeat keeps answering,
// and nothing is left behind.
TEST(PxProxyLoad, AbusiveClientsLeaveNothingBehind)
{
    FakeParent parent;
    ASSERT_NE(0, parent.port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("abuse"), test::ParentSwitches(parent.port)));
    const Figures idle = IdleFigures(p);
    HeartbeatProbe probe(p.port);

    std::atomic<int> slowRefused{0}, largeRefused{0}, garbageEnded{0}, bodiesForwarded{0};
    std::vector<std::thread> clients;
    // A byte every 100 ms: the head deadline ends it, however it dribbles.
    for (int i = 0; i < 10; ++i)
        clients.emplace_back([&] {
            OsSocket s = test::ConnectWithin(p.port, 2000);
            if (s == OS_INVALID_SOCKET) return;
            const std::string head = "GET http://127.0.0.9/slow HTTP/1.1\r\nX-Filler: " + std::string(200, 'x');
            std::string answer;
            for (char c : head) {
                if (OsWaitReadable(s, 0) == 1 || !test::SendAll(s, std::string(1, c))) break;
                OsSleep(100);  // the client's pace
            }
            answer = test::ReadToEnd(s, 10000);
            OsCloseSocket(s);
            if (answer.compare(0, 13, "HTTP/1.0 400 ") == 0) ++slowRefused;
        });
    // Heads over 64 KiB, in one go.
    for (int i = 0; i < 5; ++i)
        clients.emplace_back([&] {
            OsSocket s = test::ConnectWithin(p.port, 2000);
            if (s == OS_INVALID_SOCKET) return;
            std::string head = "GET http://127.0.0.9/large HTTP/1.1\r\n";
            while (head.size() < 70 * 1024) head += "X-Filler: " + std::string(1000, 'y') + "\r\n";
            test::SendAll(s, head);
            std::string answer = test::ReadToEnd(s, 10000);
            OsCloseSocket(s);
            if (answer.compare(0, 13, "HTTP/1.0 400 ") == 0) ++largeRefused;
        });
    // Binary garbage, some of it holding a blank line; the rest waits for the
    // head deadline.
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&, i] {
            std::mt19937 random(static_cast<uint32_t>(i));
            std::string bytes(4096, '\0');
            for (char &c : bytes) c = static_cast<char>(random());
            if (i % 2) bytes.replace(2048, 4, "\r\n\r\n");
            OsSocket s = test::ConnectWithin(p.port, 2000);
            if (s == OS_INVALID_SOCKET) return;
            test::SendAll(s, bytes);
            std::string answer = test::ReadToEnd(s, 10000);
            OsCloseSocket(s);
            // An answer of ours or a plain close; never a hang.
            if (answer.empty() || answer.compare(0, 9, "HTTP/1.0 ") == 0) ++garbageEnded;
        });
    // Bodies of 10 MB, passed on as they come.
    const size_t bodySize = 10 * 1024 * 1024;
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&] {
            OsSocket s = test::ConnectWithin(p.port, 2000);
            if (s == OS_INVALID_SOCKET) return;
            test::SendAll(s, "POST http://127.0.0.9/upload HTTP/1.1\r\nHost: 127.0.0.9\r\nContent-Length: " +
                                 std::to_string(bodySize) + "\r\n\r\n");
            test::SendAll(s, std::string(bodySize, 'z'));
            std::string answer = test::ReadToEnd(s, 20000);
            OsCloseSocket(s);
            if (answer.find("\r\n\r\nhello") != std::string::npos) ++bodiesForwarded;
        });
    for (std::thread &t : clients) t.join();
    probe.Finish();

    EXPECT_EQ(10, slowRefused.load());
    EXPECT_EQ(5, largeRefused.load());
    EXPECT_EQ(20, garbageEnded.load());
    EXPECT_EQ(2, bodiesForwarded.load());
    EXPECT_GE(parent.received.load(), 2 * bodySize);
    EXPECT_GT(probe.sent.load(), 0);
    EXPECT_EQ(probe.sent.load(), probe.answered.load());
    ExpectBackToIdle(p, idle, 2000);
    EXPECT_TRUE(Stop(&p));
}

}  // namespace
