// The built pxproxy run by a test itself, and the loopback exchanges a test
// has with it and with a parent proxy of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace test {

extern const uint32_t LOOPBACK;

std::string ExitEventName(uint32_t pid);
bool EventExists(uint32_t pid);

// A pxproxy the test started; ended by force if the test did not stop it.
struct Proxy {
    OsHandle process = nullptr;
    uint32_t pid = 0;
    uint16_t port = 0;
    std::string dir;

    ~Proxy();
};

// Starts the proxy in dir with " -p<port>" and then `switches`, and waits
// for it the way the library does. False unless it is running and ready.
bool Start(Proxy *p, const std::string &dir, const std::string &switches = "");
// Sets its exit event; true when it then ended within the library's wait.
bool Stop(Proxy *p);

OsSocket Connect(uint16_t port);

// How many Via entries of pxproxy runs the value holds ("1.1 pxproxy
// (<run's marker>)" each, comma-separated), all of different runs; -1 when
// it holds anything else.
int PxproxyVias(const std::string &value);
// The peak resident size of a process in KiB, from /proc; -1 without it.
long PeakKiB(uint32_t pid);
bool SendAll(OsSocket s, const std::string &data);
// Whether text is a time as pxproxy writes them: "2026-12-25T16:11:40Z".
bool IsIsoUtcTime(const std::string &text);
// One request on a connection of its own. As the library does it (whole
// false): one wait and one receive of at most 1024 bytes, so that whatever
// did not come in that receive is not seen; else all until the proxy closes.
std::string Exchange(uint16_t port, const std::string &request, bool whole, int waitMs);
std::string LibraryExchange(uint16_t port, const std::string &request, int waitMs = 4000);
std::string FullExchange(uint16_t port, const std::string &request);
// The "key=value" lines of a control answer of pxproxy's own.
std::map<std::string, std::string> ControlValues(uint16_t port, const char *path);
std::map<std::string, std::string> Status(uint16_t port);
// One counter of the /metrics text; -1 when it is not there.
int64_t Metric(uint16_t port, const std::string &name);
// How often the proxies started meanwhile add their counters to the
// settings file (PXPROXY_STATS_FLUSH_MS), in milliseconds.
struct FlushPeriod {
    explicit FlushPeriod(const char *ms) { OsSetEnvironment("PXPROXY_STATS_FLUSH_MS", ms); }
    ~FlushPeriod() { OsSetEnvironment("PXPROXY_STATS_FLUSH_MS", ""); }
};

// Seconds as FILETIME counts them (100 ns each).
const uint64_t FILETIME_SECOND = 10000000ull;
// Puts a 200 with fields (lines ending in CR LF) and body into the
// "cache.db" of dir, of the size a proxy without " -S" keeps, under url, as pxproxy keeps an answer that came at cameAt
// (FILETIME) and is fresh until expires: an answer kept a while ago, with no wait.
bool KeepInCache(const std::string &dir, const std::string &url, const std::string &fields, const std::string &body,
                 uint64_t cameAt, uint64_t expires);
// Whether "cache.db" of dir (not in use) holds url, and fresh at the time
// at (FILETIME): a clock moved on, with no wait.
bool KeptFreshAt(const std::string &dir, const std::string &url, uint64_t at, bool *fresh);

// The switches that make the parent at 127.0.0.1:port the proxy's parent.
std::string ParentSwitches(uint16_t port);

// A plain GET of an absolute URL through the proxy, on a connection that
// the answer closes.
std::string Get(uint16_t port, const std::string &url);

// A parent proxy on a loopback port that answers every request with a
// cacheable "hello" (not cacheable for a URL holding "/nostore").
struct FakeParent {
    OsSocket socket = OS_INVALID_SOCKET;
    uint16_t port = 0;
    std::atomic<int> served{0};
    std::atomic<uint64_t> received{0};  // request bytes, heads and bodies
    std::atomic<uint64_t> sent{0};      // answer bytes
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::string lastRequest;
    std::thread thread;

    FakeParent();
    ~FakeParent();
    void Run();
};

// A parent proxy that answers every request with a 200 head and then
// streams a kilobyte every 50 ms until Release(), as a long download does;
// after Release() every answer ends at once.
struct HoldingParent {
    OsSocket socket = OS_INVALID_SOCKET;
    uint16_t port = 0;
    std::atomic<int> holding{0};  // connections streaming now
    std::atomic<int> served{0};
    std::atomic<bool> released{false};
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::thread> threads;
    std::thread acceptor;

    HoldingParent();
    ~HoldingParent();
    void Release();
    void Serve(OsSocket c);
};

// A parent whose accept queue is full: connects to it neither succeed nor
// fail, they hang until their deadline. Port 0 when the queue never filled.
struct StuckParent {
    OsSocket socket = OS_INVALID_SOCKET;
    uint16_t port = 0;
    std::vector<OsSocket> filling;

    StuckParent();
    ~StuckParent();
};

// A connect that gives up after timeoutMs: a proxy that stopped accepting
// fails a test instead of hanging it.
OsSocket ConnectWithin(uint16_t port, uint32_t timeoutMs);
// A request sent on a connection (made within 2 s) that the caller reads later.
OsSocket SendRequest(uint16_t port, const std::string &request);
// Everything until the peer closes, within timeoutMs or by the deadline
// (one deadline for many sockets keeps a test short when they all fail).
std::string ReadToEnd(OsSocket s, uint32_t timeoutMs);
std::string ReadToEnd(OsSocket s, std::chrono::steady_clock::time_point deadline);

}  // namespace test
