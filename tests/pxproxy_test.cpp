// The built pxproxy, run as the library runs it: started with a command line
// in a directory of its own, talked to over its control port, ended through
// its exit event or by the end of its host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "proxy_support.h"
#include "stats/settings_file.h"
#include "test_support.h"
#include "web_origin.h"
#include "../pxproxy/web/codecs.h"
#include "../pxproxy/web/web.h"

namespace {

using test::Connect;
using test::ControlValues;
using test::EventExists;
using test::ExitEventName;
using test::FakeParent;
using test::FlushPeriod;
using test::FullExchange;
using test::Get;
using test::LibraryExchange;
using test::LOOPBACK;
using test::Proxy;
using test::SendAll;
using test::Start;
using test::Status;
using test::Stop;

const char *const ABSENT = "<absent>";

// The status holds every expected key with its value (ABSENT: not there).
void ExpectStatus(const std::map<std::string, std::string> &status,
                  const std::vector<std::pair<std::string, std::string>> &expected)
{
    for (const auto &[key, value] : expected) {
        auto it = status.find(key);
        EXPECT_EQ(value, it == status.end() ? ABSENT : it->second) << "key " << key;
    }
}

// The X-CONFIGURE digit of an answer, judged as the library judges it;
// -1 for an answer the library calls bad.
int ConfigureValue(const std::string &answer)
{
    if (answer.compare(0, 5, "HTTP/") != 0) return -1;
    size_t status = answer.find_first_not_of(" \t\r\n", answer.find_first_of(" \t\r\n"));
    if (status == std::string::npos || answer.compare(status, 3, "200") != 0) return -1;
    size_t key = answer.find("X-CONFIGURE:", status);
    if (key == std::string::npos) return -1;
    size_t v = answer.find_first_not_of(" \t\r\n", key + 12);
    if (v == std::string::npos) return -1;
    if (answer[v] == '0' || answer[v] == '2') return answer[v] - '0';
    return answer.find("\r\n\r\n", v) == std::string::npos ? -1 : answer[v] - '0';
}

std::string ConfigureRequest(const std::vector<std::string> &lines, bool setHost = false)
{
    std::string r = setHost ? "HEAD http://www.example.com HTTP/1.1\r\nUser-Agent: ZUVSetHost\r\n"
                            : "GET http://127.0.0.1/configure HTTP/1.1\r\n";
    r += "X-CONFIGURE: 1";
    for (const std::string &l : lines) r += "\r\n" + l;
    return r + "\r\n\r\n";
}

// A port of the test's own. Listening: connects succeed through the
// backlog although nobody accepts. Not listening: the port stays bound, so
// nobody else can listen there and every connect is refused.
struct HeldPort {
    OsSocket socket = OS_INVALID_SOCKET;
    uint16_t port = 0;
    explicit HeldPort(bool listen)
    {
        port = test::FreePort();
        socket = OsTcpSocket();
        if (!OsBind(socket, LOOPBACK, port) || (listen && !OsListen(socket, 16))) port = 0;
    }
    ~HeldPort() { OsCloseSocket(socket); }
};

// ---------------------------------------------------------------------------

// Runs the proxy through the shell, which is the one way here to see its
// exit code; standard error goes to errFile. cmd's cd changes the drive
// only with /d, and the scratch directory may be on another drive than the
// build directory.
int RunThroughShell(const std::string &dir, const std::string &switches, const std::string &errFile)
{
    std::string cd = OS_PATH_SEPARATOR == '\\' ? "cd /d \"" : "cd \"";
    std::string command = cd + dir + "\" && \"" RAZOVA_PXPROXY_PATH "\" " + switches + " 2>\"" + errFile + "\"";
    return std::system(command.c_str());
}

TEST(PxProxy, RefusesMissingOrMalformedSwitches)
{
    struct Case {
        std::string switches;
        std::string named;  // what the message must mention
    } cases[] = {
        {"", "-p<port>"},
        {"-p", "\"-p\""},
        {"-pabc", "-pabc"},
        {"-p0", "-p0"},
        {"-p65536", "-p65536"},
        {"-p2000 -q", "-q"},
        {"-p2000 -c2", "-c2"},
        {"-p2000 -S12x", "-S12x"},
        {"-p2000 -x", "\"-x\""},
        {"-p2000 -x one", "one"},
        {"-p2000 -Kyes", "-Kyes"},
        {"-p2000 -Habc", "-Habc"},
        {"-p2000 -dport", "-dport"},
        {"-p2000 plain", "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("switches: " + c.switches);
        std::string dir = test::NewDir("bad-switches");
        std::string err = test::JoinPath(dir, "stderr.txt");
        EXPECT_NE(0, RunThroughShell(dir, c.switches, err));
        std::string message;
        ASSERT_TRUE(test::ReadFileBytes(err, &message));
        EXPECT_NE(std::string::npos, message.find("pxproxy: ")) << message;
        EXPECT_NE(std::string::npos, message.find(c.named)) << message;
        uint64_t size = 0;
        EXPECT_FALSE(OsFindFile(test::JoinPath(dir, "cache.db").c_str(), &size)) << "it went on after the switches";
    }
}

// Every element the library can put on the line, quoting included, and
// values the library can hold that mean nothing to the proxy.
TEST(PxProxy, TakesEveryLibrarySwitchAndReportsIt)
{
    Proxy p;
    uint32_t self = OsGetCurrentProcessId();
    ASSERT_TRUE(Start(&p, test::NewDir("all-switches"),
                      " -S48 -K -P\"127.0.0.1\" -u\"a \\\"quoted\\\" name\\\\\" -d6000 -D6001 -s443 -l6002"
                      " -G\"\" -A\"10.0.0.9\" -a\"c=1; d\" -x 1 -c1 -Z  -H" +
                          std::to_string(self)));
    ExpectStatus(Status(p.port), {
                                     {"pid", std::to_string(p.pid)},
                                     {"port", std::to_string(p.port)},
                                     {"cache_size_mb", "48"},
                                     {"cache_reset_at_start", "1"},
                                     {"parent_ip", "127.0.0.1"},
                                     {"screen_name", "a \"quoted\" name\\\\"},  // one back-slash, escaped
                                     {"parent_compressed_port", "6000"},
                                     {"parent_uncompressed_port", "6001"},
                                     {"ssl_port", "443"},
                                     {"ssl_parent_port", "6002"},
                                     {"extra_argument", ""},
                                     {"client_ip", "10.0.0.9"},
                                     {"client_cookie_chars", "6"},
                                     {"pp", "1"},
                                     {"compression", "1"},
                                     {"z", "1"},
                                     {"host_pid", std::to_string(self)},
                                 });
    // The configure answer carries the -x value for the library's X-PP test.
    EXPECT_NE(std::string::npos, LibraryExchange(p.port, ConfigureRequest({"COMPRESSION: 1"})).find("X-PP: 1\r\n"));
    EXPECT_TRUE(Stop(&p));

    // A parent port the library may hold but nobody can use, and a size of 0,
    // do not keep the proxy from starting; they are left unset.
    Proxy q;
    ASSERT_TRUE(Start(&q, test::NewDir("tolerated"), " -S0 -d0 -D70000 -c0 -Z"));
    ExpectStatus(Status(q.port), {
                                     {"parent_compressed_port", ABSENT},
                                     {"parent_uncompressed_port", ABSENT},
                                     {"cache_size_mb", "32"},  // the default size
                                 });
    EXPECT_TRUE(Stop(&q));

    // A size outside the library's 32..1024 MB is taken as the nearer end:
    // a huge one would fill the disk.
    for (const auto &[size, expected] : std::vector<std::pair<std::string, std::string>>{
             {"1", "32"}, {"31", "32"}, {"1025", "1024"}, {"2000000", "1024"}}) {
        SCOPED_TRACE("-S" + size);
        std::string dir = test::NewDir("clamped");
        Proxy r;
        ASSERT_TRUE(Start(&r, dir, " -S" + size));
        EXPECT_EQ(expected, Status(r.port)["cache_size_mb"]);
        uint64_t bytes = 0;
        EXPECT_TRUE(OsFindFile(test::JoinPath(dir, "cache.db").c_str(), &bytes));
        EXPECT_EQ(std::stoull(expected) * 1048576u, bytes);
        EXPECT_TRUE(Stop(&r));
    }
}

// The wall clock now, as the status text writes times (ISO 8601, UTC);
// such texts sort as the times do.
std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

// A person asking the status learns which pxproxy runs, since when, and
// what it answered itself instead of sending on.
TEST(PxProxy, StatusTellsVersionStartUptimeAndCountsRefusalsApart)
{
    FakeParent parent;
    ASSERT_NE(0, parent.port);
    const std::string before = UtcNow();
    const auto started = std::chrono::steady_clock::now();
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("status-times"), " -P\"127.0.0.1\" -D" + std::to_string(parent.port)));
    const std::string after = UtcNow();
    EXPECT_NE(std::string::npos, Get(p.port, "http://127.0.0.9/a").find("hello"));
    EXPECT_EQ(0u,
              FullExchange(p.port, "GET /status HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n").find("HTTP/1.0 403 "));
    EXPECT_EQ(
        0u,
        FullExchange(p.port, "GET http://127.0.0.9/a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").find("HTTP/1.0 400 "));
    EXPECT_EQ(0u, FullExchange(p.port, "GET /relative HTTP/1.1\r\n\r\n").find("HTTP/1.0 400 "));

    auto status = Status(p.port);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(std::to_string(RAZOVA_VERSION_MAJOR) + "." + std::to_string(RAZOVA_VERSION_MINOR) + "." +
                  std::to_string(RAZOVA_VERSION_PATCH),
              status["version"]);
    const std::string start = status["start_time"];
    EXPECT_TRUE(test::IsIsoUtcTime(start)) << start;
    EXPECT_LE(before, start);
    EXPECT_GE(after, start);
    const std::string uptime = status["uptime_seconds"];
    ASSERT_TRUE(!uptime.empty() && uptime.find_first_not_of("0123456789") == std::string::npos) << uptime;
    EXPECT_LE(std::stoll(uptime), elapsed.count());
    EXPECT_EQ("1", status["forwarded"]);
    EXPECT_EQ("3", status["refused"]);
    EXPECT_EQ(1, parent.served.load());
    EXPECT_TRUE(Stop(&p));
}

TEST(PxProxy, ListensHoldsItsExitEventAndEndsCleanlyWhenItIsSet)
{
    Proxy p;
    std::string dir = test::NewDir("lifecycle");
    ASSERT_TRUE(Start(&p, dir, " -S2"));
    EXPECT_TRUE(EventExists(p.pid));
    OsSocket s = Connect(p.port);
    EXPECT_NE(OS_INVALID_SOCKET, s);
    OsCloseSocket(s);

    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(Stop(&p));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
    EXPECT_FALSE(EventExists(p.pid));
    // Nothing listens any more, and cache.db is no longer held.
    EXPECT_EQ(OS_INVALID_SOCKET, Connect(p.port));
    OsHandle f = OsCreateFile(test::JoinPath(dir, "cache.db").c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0,
                              OS_OPEN_EXISTING, 0);
    EXPECT_NE(nullptr, f);
    OsCloseHandle(f);
}

int HostHelper(const std::vector<std::string> &)
{
    OsHandle never = OsCreateEvent(true, false, nullptr);
    OsWaitForSingleObject(never, 60000);
    return 0;
}
test::HelperRegistration g_host("pxproxy-host", &HostHelper);

TEST(PxProxy, ExitCodeIsZeroWhenItsEventIsSetOrItsHostEnds)
{
    for (bool byEvent : {true, false}) {
        SCOPED_TRACE(byEvent ? "exit event" : "host ended");
        uint32_t hostPid = 0;
        OsHandle host = test::StartHelper("pxproxy-host", {}, &hostPid);
        ASSERT_NE(nullptr, host);
        std::string dir = test::NewDir("exit-code");
        uint16_t port = test::FreePort();
        std::atomic<int> rc{-1};
        std::thread run([&] {
            rc = RunThroughShell(dir, "-p" + std::to_string(port) + " -H" + std::to_string(hostPid),
                                 test::JoinPath(dir, "err.txt"));
        });
        // Started by the shell, its pid is known only from its own status.
        std::string pid;
        EXPECT_TRUE(test::Eventually([&] { return !(pid = Status(port)["pid"]).empty(); }));
        if (byEvent) {
            OsHandle e = OsOpenEvent(OS_EVENT_MODIFY_STATE, ExitEventName(std::atoi(pid.c_str())).c_str());
            EXPECT_NE(nullptr, e);
            OsSetEvent(e);
            OsCloseHandle(e);
            EXPECT_TRUE(test::Eventually([&] { return rc.load() != -1; }, 5000));
        }
        // Ending the host also ends a proxy that missed its event.
        OsTerminateProcess(host);
        EXPECT_TRUE(test::WaitProcess(host, 5000));
        OsCloseHandle(host);
        run.join();
        EXPECT_EQ(0, rc.load());
    }
}

TEST(PxProxy, EndsWhenItsHostEnds)
{
    uint32_t hostPid = 0;
    OsHandle host = test::StartHelper("pxproxy-host", {}, &hostPid);
    ASSERT_NE(nullptr, host);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("host"), " -H" + std::to_string(hostPid)));
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(p.process, 200));  // the host still runs

    ASSERT_TRUE(OsTerminateProcess(host));
    ASSERT_TRUE(test::WaitProcess(host, 5000));
    OsCloseHandle(host);
    EXPECT_TRUE(test::WaitProcess(p.process, 5000));
    EXPECT_FALSE(EventExists(p.pid));

    // A host that is already gone: the proxy ends at once, without ever
    // creating its event (the ready wait ends on its end).
    Proxy q;
    EXPECT_FALSE(Start(&q, test::NewDir("no-host"), " -H" + std::to_string(hostPid)));
    EXPECT_TRUE(test::WaitProcess(q.process, 5000));
}

TEST(PxProxy, HeartbeatAnswerIsWholeInOneReceiveEvenBesideASilentClient)
{
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("heartbeat")));
    // A client that connects and says nothing must not hold the port up.
    OsSocket silent = Connect(p.port);
    ASSERT_NE(OS_INVALID_SOCKET, silent);

    const std::string heartbeat = "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n";
    auto before = std::chrono::steady_clock::now();
    std::string answer = LibraryExchange(p.port, heartbeat);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ("HTTP/1.0 200 OK\r\nX-HEARTBEAT: 1\r\nConnection: close\r\n\r\n", answer);
    OsCloseSocket(silent);
    EXPECT_EQ("1", Status(p.port)["heartbeats"]);
}

// A heartbeat sent as the library sends it; true when an answer came within waitMs.
bool HeartbeatAnswered(uint16_t port, uint32_t waitMs)
{
    OsSocket s = Connect(port);
    bool answered = s != OS_INVALID_SOCKET &&
                    SendAll(s, "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n") &&
                    OsWaitReadable(s, waitMs) == 1;
    OsCloseSocket(s);
    return answered;
}

// The behaviours the monitor's tests give the proxy: ending a while after
// it became ready, and heartbeats left unanswered from some time on.
TEST(PxProxy, TestBehavioursFromTheEnvironment)
{
    {
        Proxy p;
        auto before = std::chrono::steady_clock::now();
        {
            test::ScopedEnvironment exitAfter("PXPROXY_EXIT_AFTER_MS", "300");
            ASSERT_TRUE(Start(&p, test::NewDir("exit-after")));
        }
        EXPECT_TRUE(HeartbeatAnswered(p.port, 4000));
        ASSERT_TRUE(test::WaitProcess(p.process, 10000));
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
        EXPECT_FALSE(EventExists(p.pid));
    }
    {
        Proxy p;
        {
            test::ScopedEnvironment silentAfter("PXPROXY_HEARTBEAT_SILENT_AFTER_MS", "1500");
            ASSERT_TRUE(Start(&p, test::NewDir("silent-after")));
        }
        EXPECT_TRUE(HeartbeatAnswered(p.port, 4000));
        EXPECT_TRUE(test::Eventually([&] { return !HeartbeatAnswered(p.port, 300); }));
        // Only heartbeats fall silent; a held one does not delay the end.
        auto unanswered = [&] { return std::atoi(Status(p.port)["heartbeats_unanswered"].c_str()); };
        const int silentSoFar = unanswered();
        EXPECT_GE(silentSoFar, 1);
        OsSocket held = Connect(p.port);
        ASSERT_TRUE(SendAll(held, "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n"));
        EXPECT_TRUE(test::Eventually([&] { return unanswered() == silentSoFar + 1; }));
        auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(Stop(&p));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
        OsCloseSocket(held);
    }
    // A value that is no period is ignored with a warning.
    Proxy p;
    test::ScopedEnvironment bad("PXPROXY_EXIT_AFTER_MS", "-5");
    ASSERT_TRUE(Start(&p, test::NewDir("bad-value")));
    EXPECT_EQ(OS_WAIT_TIMEOUT, OsWaitForSingleObject(p.process, 300));
    EXPECT_TRUE(Stop(&p));
}

TEST(PxProxy, ConfigureAnswersAndKeepsOnlyWhatItAccepted)
{
    HeldPort parent(true), nobody(false);
    ASSERT_NE(0, parent.port);
    ASSERT_NE(0, nobody.port);
    const std::string reachable = std::to_string(parent.port);
    const std::string unreachable = std::to_string(nobody.port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("configure"), " -c0"));

    // Each case names a screen name; after it, the status shows the name of
    // the last accepted case, so a refused request changed nothing at all.
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int value;
        bool setHost;
    } cases[] = {
        {"standard", {"SCREENNAME: one", "CLIENTIP: 10.1.2.3", "ZUV_CLIENT_COOKIE: k=v", "COMPRESSION: 1"}, 1, false},
        {"compression 2", {"SCREENNAME: x", "COMPRESSION: 2"}, 0, false},
        {"compression text", {"SCREENNAME: x", "COMPRESSION: yes"}, 0, false},
        {"port 0", {"SCREENNAME: x", "PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: 0", "COMPRESSION: 1"}, 0, false},
        {"port 65536", {"SCREENNAME: x", "PARENTIP: 127.0.0.1", "PARENTUNCOMPRESSEDPORT: 65536"}, 0, false},
        {"port text", {"SCREENNAME: x", "PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: 8o"}, 0, false},
        {"empty parent", {"SCREENNAME: x", "PARENTIP: ", "COMPRESSION: 1"}, 0, false},
        {"parent not dotted", {"SCREENNAME: x", "PARENTIP: parent.example", "COMPRESSION: 1"}, 0, false},
        {"line without colon", {"SCREENNAME: x", "broken", "COMPRESSION: 1"}, 0, false},
        {"unreachable parent",
         {"SCREENNAME: x", "PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: " + unreachable, "COMPRESSION: 1"},
         2,
         false},
        {"one port unreachable",
         {"SCREENNAME: x", "PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: " + reachable,
          "PARENTUNCOMPRESSEDPORT: " + unreachable, "COMPRESSION: 1"},
         2,
         false},
        {"set-host, reachable",
         {"SCREENNAME: two", "PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: " + reachable,
          "PARENTUNCOMPRESSEDPORT: " + reachable, "COMPRESSION: 1"},
         1,
         true},
        {"session, bad number",
         {"SCREENNAME: x", "AUTHSEQUENCENO: seven", "PARENTIP: 127.0.0.1", "PARENTUNCOMPRESSEDPORT: " + reachable},
         0,
         false},
        {"session",
         {"SCREENNAME: three", "AUTHSEQUENCENO: 7", "PARENTIP: 127.0.0.1", "PARENTUNCOMPRESSEDPORT: " + reachable,
          "AUTHSSLPARENTPORT: 8443", "PARENTCOMPRESSEDPORT: " + reachable, "AUTHSESSIONIDLEN: 3", "AUTHSESSIONID: s i",
          "AUTHSECRETLEN: 0", "AUTHSECRET: "},
         1,
         false},
        {"empty screen name", {"SCREENNAME: ", "COMPRESSION: 0"}, 1, false},
    };
    std::string expectedName;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto before = std::chrono::steady_clock::now();
        std::string answer = LibraryExchange(p.port, ConfigureRequest(c.lines, c.setHost));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
        EXPECT_EQ(c.value, ConfigureValue(answer)) << answer;
        EXPECT_NE(std::string::npos, answer.find("\r\n\r\n")) << answer;
        if (c.value == 1) expectedName = c.lines[0].substr(12);
        EXPECT_EQ(expectedName, Status(p.port)["screen_name"]);
    }

    ExpectStatus(Status(p.port), {
                                     {"client_ip", "10.1.2.3"},
                                     {"client_cookie_chars", "3"},
                                     {"parent_ip", "127.0.0.1"},
                                     {"parent_compressed_port", reachable},
                                     {"parent_uncompressed_port", reachable},
                                     {"ssl_parent_port", "8443"},
                                     {"compression", "0"},
                                     {"auth_sequence_no", "7"},
                                     {"auth_session_id", ABSENT},
                                     {"auth_session_id_chars", "3"},
                                     {"auth_session_id_len", "3"},
                                     {"auth_secret", ABSENT},
                                     {"auth_secret_chars", "0"},
                                     {"configure_form", "standard"},
                                     {"configures_accepted", "4"},
                                     {"configures_refused", "9"},
                                     {"configures_parent_failed", "2"},
                                 });
    EXPECT_TRUE(Stop(&p));
}

// The parent is probed when a request moves it, not when a request merely
// repeats it: a screen name change while the parent is briefly down is
// taken.
TEST(PxProxy, ProbesTheParentOnlyWhenItChanges)
{
    auto up = std::make_unique<HeldPort>(true);
    HeldPort down(false);
    ASSERT_NE(0, up->port);
    ASSERT_NE(0, down.port);
    const std::string parentPort = std::to_string(up->port);
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("probe")));
    const std::vector<std::string> parent = {"PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: " + parentPort,
                                             "PARENTUNCOMPRESSEDPORT: " + parentPort};
    auto with = [&](const std::string &name, std::vector<std::string> lines) {
        lines.insert(lines.begin(), "SCREENNAME: " + name);
        return ConfigureValue(LibraryExchange(p.port, ConfigureRequest(lines)));
    };
    EXPECT_EQ(1, with("one", parent));
    up.reset();  // the parent goes down
    EXPECT_EQ(1, with("two", parent));
    EXPECT_EQ(1, with("three", {"PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: " + parentPort}));
    EXPECT_EQ(2, with("four", {"PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: " + std::to_string(down.port),
                               "PARENTUNCOMPRESSEDPORT: " + parentPort}));
    EXPECT_EQ(2, with("five", {"PARENTIP: 127.0.0.2", "PARENTCOMPRESSEDPORT: " + parentPort}));
    ExpectStatus(Status(p.port), {{"screen_name", "three"}, {"configures_parent_failed", "2"}});
    EXPECT_TRUE(Stop(&p));
}

// The session request's ports are what the host was given, any 32-bit
// number; the other forms keep to 1..65535. The credentials are shown by
// their length only.
TEST(PxProxy, SessionPortsAreAnyNumberAndCredentialsStayHidden)
{
    Proxy p;
    ASSERT_TRUE(Start(&p, test::NewDir("session")));
    auto session = [&](const std::string &sslPort, const std::string &port) {
        return ConfigureValue(LibraryExchange(
            p.port, ConfigureRequest({"AUTHSEQUENCENO: 4", "PARENTIP: 127.0.0.1", "PARENTUNCOMPRESSEDPORT: " + port,
                                      "AUTHSSLPARENTPORT: " + sslPort, "PARENTCOMPRESSEDPORT: " + port,
                                      "AUTHSESSIONIDLEN: 12", "AUTHSESSIONID: 00010A7F80ABCDEFFF102030",
                                      "AUTHSECRETLEN: 16", "AUTHSECRET: DEADBEEF00010203040506070809FACE"})));
    };
    EXPECT_EQ(1, session("0", "0"));
    EXPECT_EQ(1, session("-2147483648", "2147483647"));
    EXPECT_EQ(0, session("0", "80x"));
    EXPECT_EQ(0, ConfigureValue(
                     LibraryExchange(p.port, ConfigureRequest({"PARENTIP: 127.0.0.1", "PARENTCOMPRESSEDPORT: 0"}))));
    std::map<std::string, std::string> status = Status(p.port);
    ExpectStatus(status, {
                             {"auth_sequence_no", "4"},
                             {"auth_ssl_parent_port", "-2147483648"},
                             {"ssl_parent_port", "-2147483648"},
                             {"parent_compressed_port", "2147483647"},
                             {"auth_session_id", ABSENT},
                             {"auth_session_id_chars", "24"},
                             {"auth_secret", ABSENT},
                             {"auth_secret_chars", "32"},
                             {"configures_refused", "2"},
                         });
    for (const auto &[key, value] : status) {
        EXPECT_EQ(std::string::npos, value.find("0A7F80")) << key;
        EXPECT_EQ(std::string::npos, value.find("DEADBEEF")) << key;
    }
    EXPECT_TRUE(Stop(&p));
    // Nothing of them reached a file in the proxy's directory.
    for (const auto &entry : std::filesystem::directory_iterator(p.dir)) {
        std::string bytes;
        ASSERT_TRUE(test::ReadFileBytes(entry.path().string(), &bytes));
        EXPECT_EQ(std::string::npos, bytes.find("DEADBEEF00010203")) << entry.path();
        EXPECT_EQ(std::string::npos, bytes.find("00010A7F80ABCDEF")) << entry.path();
    }
}

TEST(PxProxy, HoldsCacheFileSharedWhileItRuns)
{
    Proxy p;
    std::string dir = test::NewDir("held");
    ASSERT_TRUE(Start(&p, dir, " -S40"));
    const std::string path = test::JoinPath(dir, "cache.db");
    // The file grows once the proxy is ready; its status waits for that.
    EXPECT_EQ("40", Status(p.port)["cache_size_mb"]);
    uint64_t size = 0;
    EXPECT_TRUE(OsFindFile(path.c_str(), &size));
    EXPECT_EQ(40u * 1048576u, size);  // the library reads the size back as the cache size
    // The library's wipe: exclusive, and it must fail.
    OsHandle f =
        OsCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_EXISTING, OS_FILE_FLAG_WRITE_THROUGH);
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(OS_ERROR_SHARING_VIOLATION, OsGetLastError());
    OsCloseHandle(f);
    ASSERT_TRUE(Stop(&p));
    f = OsCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_EXISTING, OS_FILE_FLAG_WRITE_THROUGH);
    EXPECT_NE(nullptr, f);
    OsCloseHandle(f);

    // A smaller size later: the file shrinks to it.
    Proxy q;
    ASSERT_TRUE(Start(&q, dir, " -S33"));
    EXPECT_EQ("33", Status(q.port)["cache_size_mb"]);
    EXPECT_TRUE(OsFindFile(path.c_str(), &size));
    EXPECT_EQ(33u * 1048576u, size);
    EXPECT_TRUE(Stop(&q));
}

// Writes bytes over the file at offset, in place.
void Overwrite(const std::string &path, uint64_t offset, const std::string &bytes)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(PxProxy, CacheFileItCannotUseIsAnEmptyCache)
{
    struct Case {
        const char *what;
        std::string contents;  // written over the start of a file the proxy made, or alone
        bool overwrite;
    } cases[] = {
        {"head zeroed as the library wipes it", std::string(1048576, '\0'), true},
        {"head of someone else", "NOT A CACHE HEAD", true},
        {"header damaged", std::string(20, '\x01'), true},
        {"a few bytes", "0123456789", false},
        {"a large foreign file", std::string(3 * 1048576, 'z'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = test::NewDir("bad-cache");
        std::string path = test::JoinPath(dir, "cache.db");
        if (c.overwrite) {
            Proxy first;
            ASSERT_TRUE(Start(&first, dir, " -S2"));
            ASSERT_TRUE(Stop(&first));
            Overwrite(path, 0, c.contents);
        } else {
            ASSERT_TRUE(test::WriteFileBytes(path, c.contents));
        }
        Proxy p;
        ASSERT_TRUE(Start(&p, dir, " -S2"));
        auto s = Status(p.port);
        EXPECT_EQ("cache.db", s["cache_file"]);
        EXPECT_EQ("1", s["cache_reset_at_start"]);
        EXPECT_EQ("0", s["cache_entries"]);
        ASSERT_TRUE(Stop(&p));
        // Made whole again: the next start takes it over.
        Proxy again;
        ASSERT_TRUE(Start(&again, dir, " -S2"));
        EXPECT_EQ("0", Status(again.port)["cache_reset_at_start"]);
        EXPECT_TRUE(Stop(&again));
    }

    // No file can be made at all: it runs without a cache.
    std::string dir = test::NewDir("no-cache");
    ASSERT_TRUE(std::filesystem::create_directory(test::JoinPath(dir, "cache.db")));
    Proxy p;
    ASSERT_TRUE(Start(&p, dir));
    EXPECT_EQ("none", Status(p.port)["cache_file"]);
    EXPECT_TRUE(Stop(&p));
}

// ---------------------------------------------------------------------------
// Forwarding through a parent of the test's own, and the cache across runs.

TEST(PxProxy, ForwardsThroughTheParentAndKeepsAnswersAcrossRunsUntilCleared)
{
    FakeParent parent;
    ASSERT_NE(0, parent.port);
    const std::string switches = " -S2 -P\"127.0.0.1\" -D" + std::to_string(parent.port);
    // Loopback, as the destination rule of the tests wants: the parent
    // answers for it.
    const std::string url = "http://127.0.0.9/page";
    std::string dir = test::NewDir("forward");

    // Without a parent it goes to the origin, here a port nobody listens on.
    Proxy none;
    ASSERT_TRUE(Start(&none, test::NewDir("no-parent")));
    EXPECT_EQ(0u, Get(none.port, "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/").find("HTTP/1.0 502 "));
    EXPECT_TRUE(Stop(&none));

    Proxy p;
    ASSERT_TRUE(Start(&p, dir, switches));
    std::string first = Get(p.port, url);
    EXPECT_EQ(0u, first.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ("hello", first.substr(first.size() - 5));
    EXPECT_EQ(1, parent.served.load());
    {
        std::lock_guard<std::mutex> held(parent.lock);
        EXPECT_EQ(0u, parent.lastRequest.find("GET " + url + " HTTP/1.1\r\n"));
        // The client's connection fields stay on its hop; ours may be kept.
        EXPECT_EQ(std::string::npos, parent.lastRequest.find("Connection:"));
        EXPECT_EQ(1, test::PxproxyVias(test::FieldOf(parent.lastRequest, "Via")));
    }
    std::string second = Get(p.port, url);
    EXPECT_NE(std::string::npos, second.find("X-Cache: HIT\r\n"));
    EXPECT_EQ("hello", second.substr(second.size() - 5));
    EXPECT_EQ(1, parent.served.load());
    // What the parent forbids keeping is fetched every time, and a reload
    // asks past the kept copy.
    Get(p.port, url + "/nostore");
    Get(p.port, url + "/nostore");
    EXPECT_EQ(std::string::npos,
              FullExchange(p.port, "GET " + url + " HTTP/1.1\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n")
                  .find("X-Cache"));
    EXPECT_EQ(4, parent.served.load());
    EXPECT_EQ("1", Status(p.port)["cache_entries"]);

    // A body that comes in two pieces reaches the parent whole, as it comes.
    OsSocket post = Connect(p.port);
    ASSERT_NE(OS_INVALID_SOCKET, post);
    // (To another URL: a POST that succeeds drops the kept copy of its own.)
    EXPECT_TRUE(SendAll(post, "POST " + url + "-form HTTP/1.1\r\nContent-Length: 10\r\n\r\nfirst"));
    // The first piece goes on before the rest is there.
    EXPECT_TRUE(test::Eventually([&] {
        std::lock_guard<std::mutex> held(parent.lock);
        return parent.lastRequest.find("POST ") == 0 && parent.lastRequest.find("\r\n\r\nfirst") != std::string::npos;
    }));
    EXPECT_TRUE(SendAll(post, "-half"));
    char answer[256];
    EXPECT_EQ(1, OsWaitReadable(post, 5000));
    EXPECT_LT(0, OsRecv(post, answer, sizeof answer));
    OsCloseSocket(post);
    {
        std::lock_guard<std::mutex> held(parent.lock);
        EXPECT_EQ("\r\n\r\nfirst-half", parent.lastRequest.substr(parent.lastRequest.size() - 14));
    }
    EXPECT_EQ(5, parent.served.load());
    ASSERT_TRUE(Stop(&p));

    struct Step {
        const char *what;
        std::string extra;
        uint64_t at;
        std::string overwrite;  // written into the file before the start
        bool hit;
    } steps[] = {
        {"kept across runs", "", 0, "", true},
        {"cleared by -K", " -K", 0, "", false},
        {"kept again", "", 0, "", true},
        {"index damaged behind an intact header", "", 4096, std::string(1048576 - 4096, 'z'), false},
        {"wiped by the library", "", 0, std::string(1048576, '\0'), false},
    };
    int served = parent.served.load();
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        Overwrite(test::JoinPath(dir, "cache.db"), step.at, step.overwrite);
        Proxy r;
        ASSERT_TRUE(Start(&r, dir, switches + step.extra));
        std::string answer = Get(r.port, url);
        EXPECT_EQ("hello", answer.substr(answer.size() - 5));
        EXPECT_EQ(step.hit, answer.find("X-Cache: HIT") != std::string::npos);
        served += step.hit ? 0 : 1;
        EXPECT_EQ(served, parent.served.load());
        EXPECT_EQ("1", Status(r.port)["cache_entries"]);  // damaged entries are not counted as kept
        ASSERT_TRUE(Stop(&r));
    }
}

// ---------------------------------------------------------------------------
// The thirteen counters of the library's "zuvkelda.bin".

const uint32_t RECORD = STATS_RECORD_BYTES;

// A record as the library writes it: over `fileSize` bytes of filler (bytes
// past the record stay), with settings of its own so that any change to them
// shows, and the given counters. Returns the file's bytes.
std::string WriteLibraryRecord(const std::string &path, const std::vector<int64_t> &counters, size_t fileSize)
{
    // A running proxy may hold the file for a moment while it flushes.
    EXPECT_TRUE(test::Eventually([&] { return test::WriteFileBytes(path, std::string(fileSize, '\x5A')); }));
    StatsRecord r{};
    FillDefaultRecord(&r);
    r.statFlags1 = 14;
    r.statFlags2 = 48;
    r.statDumpMinutes = 30;
    r.restartCount = 7;
    r.heartbeatFailureCount = 3;
    r.cacheSizeMB = 2;
    r.statCollectionType = 0;
    for (int k = 0; k < STATS_COUNTER_COUNT; ++k) r.counters[k] = counters[static_cast<size_t>(k)];
    OsHandle f = nullptr;
    EXPECT_TRUE(test::Eventually([&] { return (f = OpenSettingsFile(path.c_str())) != nullptr; }));
    EXPECT_TRUE(WriteStatsRecord(f, &r)) << "the record was not written";
    OsCloseHandle(f);
    std::string bytes;
    EXPECT_TRUE(test::Eventually([&] { return test::ReadFileBytes(path, &bytes); }));
    return bytes;
}

// The counters at their place in the file's bytes, whatever the magic;
// empty when the bytes are short of a record.
std::vector<int64_t> Counters(const std::string &bytes)
{
    std::vector<int64_t> out;
    if (bytes.size() < RECORD) return out;
    const uint8_t *at = reinterpret_cast<const uint8_t *>(bytes.data()) + STATS_COUNTERS_OFFSET;
    for (int k = 0; k < STATS_COUNTER_COUNT; ++k) out.push_back(static_cast<int64_t>(GetLittle(at + 8 * k, 8)));
    return out;
}
std::vector<int64_t> FileCounters(const std::string &path)
{
    std::string bytes;
    return test::ReadFileBytes(path, &bytes) ? Counters(bytes) : std::vector<int64_t>();
}

// Everything in the file but the counters.
std::string OtherBytes(const std::string &bytes)
{
    return bytes.size() < RECORD ? bytes : bytes.substr(0, STATS_COUNTERS_OFFSET) + bytes.substr(RECORD);
}

std::string Flush(uint16_t port) { return ControlValues(port, "/flush")["stats_flush"]; }

// The library's ratio statistic: 1 - r when 0 < r < 1, else 0.
// Outside the networks the tests allow: refused by the proxy itself.
const char REFUSED_URL[] = "http://10.0.0.1/x";

double LibraryRatio(double numerator, double denominator)
{
    double r = denominator == 0 ? 0 : numerator / denominator;
    return r > 0 && r < 1 ? 1 - r : 0;
}

enum {
    C_CONNECTIONS = 0,
    C_CONTROL = 1,
    C_HITS = 2,
    C_FETCHES = 3,
    C_PARENT_BYTES = 6,
    C_CLIENT_BYTES = 7,
    C_REQUEST_BYTES = 8,
    C_OWN_ERRORS = 9,
    C_STORES = 12
};

TEST(PxProxyCounters, HitsAndFetchesGiveTheLibraryTheRatiosOfWhatWasServed)
{
    FakeParent parent;
    ASSERT_NE(0, parent.port);
    std::string dir = test::NewDir("counters");
    const std::string path = test::JoinPath(dir, "zuvkelda.bin");
    const std::string before = WriteLibraryRecord(path, std::vector<int64_t>(13, 0), 200);
    Proxy p;
    ASSERT_TRUE(Start(&p, dir, " -S2 -P\"127.0.0.1\" -D" + std::to_string(parent.port)));

    struct Request {
        const char *url;
        bool hit;
    } requests[] = {
        {"http://127.0.0.9/a", false},       {"http://127.0.0.9/a", true}, {"http://127.0.0.9/b", false},
        {"http://127.0.0.9/a", true},        {"http://127.0.0.9/b", true}, {"http://127.0.0.9/nostore", false},
        {"http://127.0.0.9/nostore", false},
    };
    int64_t hits = 0, fetches = 0, hitBytes = 0, fetchedBytes = 0;
    for (const Request &r : requests) {
        SCOPED_TRACE(r.url);
        std::string answer = Get(p.port, r.url);
        ASSERT_EQ("hello", answer.substr(answer.size() - 5));
        ASSERT_EQ(r.hit, answer.find("X-Cache: HIT") != std::string::npos);
        (r.hit ? hits : fetches) += 1;
        (r.hit ? hitBytes : fetchedBytes) += static_cast<int64_t>(answer.size());
    }
    ASSERT_EQ("written", Flush(p.port));

    std::string after;
    ASSERT_TRUE(test::ReadFileBytes(path, &after));
    EXPECT_EQ(OtherBytes(before), OtherBytes(after));  // the library's fields and what follows them
    std::vector<int64_t> c = Counters(after);
    ASSERT_EQ(13u, c.size());
    const int64_t connections = 7 + 1;  // the requests and the flush
    const int64_t parentBytes = static_cast<int64_t>(parent.sent.load());
    EXPECT_EQ((std::vector<int64_t>{connections, 1, hits, fetches, 0, 0, parentBytes, hitBytes + fetchedBytes,
                                    static_cast<int64_t>(parent.received.load()), 0, 0, 0, 2}),
              c);
    // As the library computes its statistics from the record: the cache hit
    // ratio, the bytes saved, and no compression.
    EXPECT_DOUBLE_EQ(3.0 / 7.0, LibraryRatio(double(c[3]), double(c[2] + c[3])));
    EXPECT_DOUBLE_EQ(1.0 - double(parentBytes) / double(hitBytes + fetchedBytes),
                     LibraryRatio(double(c[6]), double(c[7])));
    EXPECT_EQ(0.0, LibraryRatio(double(c[11] + c[4]), double(c[10] + c[5])));

    // What comes after the last flush goes to the file as the proxy ends.
    std::string last = Get(p.port, "http://127.0.0.9/a");
    ASSERT_NE(std::string::npos, last.find("X-Cache: HIT"));
    ASSERT_TRUE(Stop(&p));
    ASSERT_TRUE(test::ReadFileBytes(path, &after));
    EXPECT_EQ(OtherBytes(before), OtherBytes(after));
    c = Counters(after);
    ASSERT_EQ(13u, c.size());
    EXPECT_EQ(connections + 1, c[C_CONNECTIONS]);
    EXPECT_EQ(hits + 1, c[C_HITS]);
    EXPECT_EQ(fetches, c[C_FETCHES]);
    EXPECT_EQ(hitBytes + fetchedBytes + static_cast<int64_t>(last.size()), c[C_CLIENT_BYTES]);
}

// Reads the record through a handle that holds the file.
std::string ReadThrough(OsHandle file)
{
    char buffer[RECORD];
    uint32_t got = 0;
    if (!OsSetFilePointer(file, 0) || !OsReadFile(file, buffer, RECORD, &got)) return "<unread>";
    return std::string(buffer, got);
}

#ifndef _WIN32
// SIGINT, SIGTERM and SIGHUP end the proxy as its exit event does: what
// it counted reaches the counters file, the cache file is let go, and it
// exits 0.
TEST(PxProxyCounters, SignalsEndItAsItsExitEventDoes)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string dir = test::NewDir("signal");
        const std::string path = test::JoinPath(dir, "zuvkelda.bin");
        WriteLibraryRecord(path, std::vector<int64_t>(13, 0), 200);
        const uint16_t port = test::FreePort();
        const pid_t child = fork();
        ASSERT_LE(0, child);
        if (child == 0) {
            if (chdir(dir.c_str()) != 0) _exit(99);
            const std::string portSwitch = "-p" + std::to_string(port);
            execl(RAZOVA_PXPROXY_PATH, "pxproxy", portSwitch.c_str(), static_cast<char *>(nullptr));
            _exit(98);
        }
        ASSERT_TRUE(test::Eventually([&] { return !test::Status(port)["pid"].empty(); }));
        kill(child, sig);
        int status = -1;
        ASSERT_TRUE(test::Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 5000));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
        // The status request: one connection, one control request.
        const std::vector<int64_t> c = FileCounters(path);
        ASSERT_EQ(13u, c.size());
        EXPECT_LE(1, c[C_CONNECTIONS]);
        EXPECT_LE(1, c[C_CONTROL]);
    }
}

#endif

TEST(PxProxyCounters, FileHeldByAnotherOpenIsRetriedAndCountedOnce)
{
    std::string dir = test::NewDir("counters-held");
    const std::string path = test::JoinPath(dir, "zuvkelda.bin");
    std::vector<int64_t> base;
    for (int64_t k = 0; k < 13; ++k) base.push_back(1000 * (k + 1) + k);
    const std::string before = WriteLibraryRecord(path, base, RECORD);
    Proxy p;
    {
        test::ScopedEnvironment shortPeriod("PXPROXY_STATS_FLUSH_MS", "20");
        ASSERT_TRUE(Start(&p, dir));
    }
    // The library's open: share mode 0.
    OsHandle held = OsCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_EXISTING, 0);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(0u, Get(p.port, REFUSED_URL).find("HTTP/1.0 403 "));
    int64_t connections = 1;
    // The periodic flush meets the held file, more than once.
    int busy = 0;
    EXPECT_TRUE(test::Eventually([&] {
        ++connections;
        if (Status(p.port)["stats_flush"] == "busy") ++busy;
        return busy >= 2;
    }));
    EXPECT_EQ(before, ReadThrough(held));
    OsCloseHandle(held);

    // Released: the next flush adds everything counted meanwhile.
    EXPECT_TRUE(test::Eventually([&] {
        std::vector<int64_t> c = FileCounters(path);
        return c.size() == 13 && c[C_CONNECTIONS] == base[C_CONNECTIONS] + connections;
    }));
    ASSERT_TRUE(Stop(&p));
    std::vector<int64_t> expected = base;
    expected[C_CONNECTIONS] += connections;
    expected[C_CONTROL] += connections - 1;  // the status requests
    expected[C_OWN_ERRORS] += 1;
    EXPECT_EQ(expected, FileCounters(path)) << "counted more than once, or lost";
    std::string after;
    ASSERT_TRUE(test::ReadFileBytes(path, &after));
    EXPECT_EQ(OtherBytes(before), OtherBytes(after));
}

TEST(PxProxyCounters, MissingOrInvalidFileIsLeftAloneAndTheCountsKeptForARecord)
{
    struct Case {
        const char *what;
        int make;  // 0: nothing, 1: these bytes, 2: a directory of that name
        std::string bytes;
        const char *flush;
    } cases[] = {
        {"missing", 0, "", "missing"},
        {"empty", 1, "", "invalid"},
        {"a record cut to 139 bytes", 1, "<cut>", "invalid"},
        {"140 bytes of another kind", 1, std::string(RECORD, '\x0E'), "invalid"},
        {"a directory", 2, "", "failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = test::NewDir("counters-invalid");
        const std::string path = test::JoinPath(dir, "zuvkelda.bin");
        std::string bytes = c.bytes;
        if (bytes == "<cut>")
            bytes = WriteLibraryRecord(path, std::vector<int64_t>(13, 5), RECORD).substr(0, RECORD - 1);
        if (c.make == 1) {
            ASSERT_TRUE(test::WriteFileBytes(path, bytes));
        } else if (c.make == 2) {
            ASSERT_TRUE(std::filesystem::create_directory(path));
        }
        auto unchanged = [&] {
            std::string now;
            if (c.make == 1) return test::ReadFileBytes(path, &now) && now == bytes;
            return std::filesystem::exists(path) == (c.make == 2) &&
                   (c.make == 0 || std::filesystem::is_directory(path));
        };

        Proxy p;
        ASSERT_TRUE(Start(&p, dir));
        EXPECT_EQ(0u, Get(p.port, REFUSED_URL).find("HTTP/1.0 403 "));
        EXPECT_EQ(c.flush, Flush(p.port));
        EXPECT_TRUE(unchanged());
        EXPECT_EQ(c.flush, Status(p.port)["stats_flush"]);

        // Once the library has written a record, what was counted goes there.
        std::filesystem::remove_all(path);
        std::vector<int64_t> base(13, 0);
        base[C_HITS] = 40;
        WriteLibraryRecord(path, base, RECORD);
        EXPECT_EQ("written", Flush(p.port));
        std::vector<int64_t> expected = base;
        expected[C_CONNECTIONS] = 4;  // the request, two flushes and the status
        expected[C_CONTROL] = 3;
        expected[C_OWN_ERRORS] = 1;
        EXPECT_EQ(expected, FileCounters(path));
        ASSERT_TRUE(Stop(&p));
        EXPECT_EQ(expected, FileCounters(path));  // nothing was left to add
    }

    // The proxy never makes the file, even at its end.
    std::string dir = test::NewDir("counters-none");
    Proxy p;
    ASSERT_TRUE(Start(&p, dir));
    Get(p.port, REFUSED_URL);
    ASSERT_TRUE(Stop(&p));
    uint64_t size = 0;
    EXPECT_FALSE(OsFindFile(test::JoinPath(dir, "zuvkelda.bin").c_str(), &size));
}

// Files of its directory that are links are left alone: the proxy runs
// without a cache and counts into no file, and what the links point at
// keeps its bytes.
TEST(PxProxy, LinkedFilesOfItsDirectoryAreNotFollowed)
{
    std::string dir = test::NewDir("linked"), elsewhere = test::NewDir("elsewhere");
    std::string cacheTarget = test::JoinPath(elsewhere, "cache-target");
    std::string statsTarget = test::JoinPath(elsewhere, "stats-target");
    ASSERT_TRUE(test::WriteFileBytes(cacheTarget, "cache target"));
    std::string record = WriteLibraryRecord(statsTarget, std::vector<int64_t>(13, 5), RECORD);
    std::error_code ec;
    std::filesystem::create_symlink(cacheTarget, test::JoinPath(dir, "cache.db"), ec);
    if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
    std::filesystem::create_symlink(statsTarget, test::JoinPath(dir, "zuvkelda.bin"), ec);
    ASSERT_FALSE(ec) << ec.message();

    Proxy p;
    ASSERT_TRUE(Start(&p, dir, " -S4"));
    Get(p.port, REFUSED_URL);
    EXPECT_EQ("failed", Flush(p.port));
    ASSERT_TRUE(Stop(&p));
    std::string bytes;
    ASSERT_TRUE(test::ReadFileBytes(cacheTarget, &bytes));
    EXPECT_EQ("cache target", bytes);
    ASSERT_TRUE(test::ReadFileBytes(statsTarget, &bytes));
    EXPECT_EQ(record, bytes);
}

// Two proxies, the first with the second as its parent on the compressed
// link: text goes gzip between them, each client gets what it asked for,
// and both count the link's sizes for the library's compression savings.
TEST(PxProxyCounters, ParentChainCompressesTheLinkAndCountsBothEnds)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    const std::string parentDir = test::NewDir("parent"), childDir = test::NewDir("child");
    WriteLibraryRecord(test::JoinPath(parentDir, "zuvkelda.bin"), std::vector<int64_t>(13, 0), RECORD);
    WriteLibraryRecord(test::JoinPath(childDir, "zuvkelda.bin"), std::vector<int64_t>(13, 0), RECORD);
    Proxy parent, child;
    ASSERT_TRUE(Start(&parent, parentDir));
    ASSERT_TRUE(Start(&child, childDir, " -P127.0.0.1 -d" + std::to_string(parent.port) + " -c1"));

    OsSocket s = Connect(child.port);
    ASSERT_NE(OS_INVALID_SOCKET, s);
    std::string buffered;
    // A client that did not ask for gzip gets the text as it was.
    ASSERT_TRUE(SendAll(s, "GET " + origin.Url("/text/plain") + " HTTP/1.1\r\n\r\n"));
    test::Answer plain = test::ReadAnswer(s, &buffered);
    EXPECT_EQ(test::OriginText("/text/plain"), plain.body);
    EXPECT_EQ("", test::FieldOf(plain.head, "Content-Encoding"));
    EXPECT_EQ(2, test::PxproxyVias(test::FieldOf(origin.Head("/text/plain"), "Via")));
    // One that takes the link's best coding gets it as it came.
    const std::string token = PxCodingToken(PxDefaultLinkCodings().front().coding);
    ASSERT_TRUE(SendAll(s, "GET " + origin.Url("/text/packed") + " HTTP/1.1\r\nAccept-Encoding: " + token +
                               "\r\nConnection: close\r\n\r\n"));
    test::Answer packed = test::ReadAnswer(s, &buffered);
    // A proxy counts an answer once it has sent it whole: the child's close
    // after the last one says it has counted both.
    EXPECT_EQ("", buffered + test::ReadToEnd(s, test::HANG_MS));
    EXPECT_EQ(token, test::FieldOf(packed.head, "Content-Encoding"));
    EXPECT_EQ(test::OriginText("/text/packed"), test::Decoded(token, packed.body));
    OsCloseSocket(s);

    const int64_t original =
        static_cast<int64_t>(test::OriginText("/text/plain").size() + test::OriginText("/text/packed").size());
    ASSERT_EQ("written", Flush(child.port));
    const std::vector<int64_t> c = FileCounters(test::JoinPath(childDir, "zuvkelda.bin"));
    ASSERT_EQ(13u, c.size());
    // The parent, whose link connection the child keeps open, tells no one
    // when it has counted its last answer: its file is read until its size
    // before compression is all there, then once more for the sizes it
    // counts with it.
    std::vector<int64_t> p;
    EXPECT_TRUE(test::Eventually([&] {
        p = Flush(parent.port) == "written" ? FileCounters(test::JoinPath(parentDir, "zuvkelda.bin"))
                                            : std::vector<int64_t>();
        return p.size() == 13u && p[5] == original;
    }));
    ASSERT_EQ(13u, p.size());
    ASSERT_EQ("written", Flush(parent.port));
    p = FileCounters(test::JoinPath(parentDir, "zuvkelda.bin"));
    ASSERT_EQ(13u, p.size());
    // The parent: sizes before (5) and after (4) it compressed.
    EXPECT_EQ(original, p[5]);
    EXPECT_LT(0, p[4]);
    EXPECT_LT(p[4] * 4, p[5]);
    // The child: what came over the link (11, chunk framing included) and
    // what it was before (10).
    EXPECT_EQ(original, c[10]);
    EXPECT_LE(p[4], c[11]);
    EXPECT_LT(c[11], p[4] + 200);
    EXPECT_EQ(0, c[4] + c[5]);
    EXPECT_EQ(0, p[10] + p[11]);
    EXPECT_LT(0.5, LibraryRatio(double(c[11] + c[4]), double(c[10] + c[5])));
    EXPECT_TRUE(Stop(&child));
    EXPECT_TRUE(Stop(&parent));
}

}  // namespace
