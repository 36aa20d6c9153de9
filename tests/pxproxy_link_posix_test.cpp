// The link between a child pxproxy and its parent: kept warm across a
// pause, and admitted by a parent started with -C only when the child
// proves its session, with the secret never on the link. A relay between
// the two counts the link's connections and keeps every byte it carried.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../pxproxy/web/link_auth.h"
#include "proxy_support.h"
#include "test_support.h"
#include "web_origin.h"

namespace {

using test::Proxy;

// A loopback listener of the test: each connection it accepts goes to
// accepted() on the accepting thread, which may start threads and keep
// sockets; at the end every kept socket is shut down, so that the threads
// reading them end, and closed.
struct Listener {
    OsSocket listener = OS_INVALID_SOCKET;
    uint16_t port = 0;
    std::atomic<int> connections{0};
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::vector<OsSocket> sockets;
    std::vector<std::thread> threads;
    std::thread acceptor;

    template <class F>
    void Start(F accepted)
    {
        port = test::FreePort();
        listener = OsTcpSocket();
        if (!OsBind(listener, test::LOOPBACK, port) || !OsListen(listener, 16)) port = 0;
        acceptor = std::thread([this, accepted] {
            for (;;) {
                OsSocket c = OsAccept(listener);
                if (quit || c == OS_INVALID_SOCKET) {
                    OsCloseSocket(c);
                    return;
                }
                ++connections;
                std::lock_guard<std::mutex> held(lock);
                sockets.push_back(c);
                accepted(c);
            }
        });
    }
    ~Listener()
    {
        quit = true;
        OsCloseSocket(test::Connect(port));
        if (acceptor.joinable()) acceptor.join();
        {
            std::lock_guard<std::mutex> held(lock);
            for (OsSocket s : sockets) ::shutdown(s, SHUT_RDWR);
        }
        for (std::thread &t : threads) t.join();
        for (OsSocket s : sockets) OsCloseSocket(s);
        OsCloseSocket(listener);
    }
};

// A TCP relay on loopback to target: every connection, every byte.
struct Relay {
    std::mutex bytes;
    std::string up, down;  // what went to the target, and back
    Listener l;            // last: it ends first, while the rest is there
    uint16_t port = 0;
    const std::atomic<int> &connections = l.connections;

    explicit Relay(uint16_t target)
    {
        // Under the listener's lock.
        l.Start([this, target](OsSocket c) {
            OsSocket s = test::Connect(target);
            l.sockets.push_back(s);
            l.threads.emplace_back([this, c, s] { Pump(c, s, &up); });
            l.threads.emplace_back([this, c, s] { Pump(s, c, &down); });
        });
        port = l.port;
    }
    std::string Up()
    {
        std::lock_guard<std::mutex> held(bytes);
        return up;
    }
    std::string Down()
    {
        std::lock_guard<std::mutex> held(bytes);
        return down;
    }
    void Pump(OsSocket from, OsSocket to, std::string *seen)
    {
        char buffer[16384];
        for (int n; (n = OsRecv(from, buffer, sizeof buffer)) > 0;) {
            {
                std::lock_guard<std::mutex> held(bytes);
                seen->append(buffer, static_cast<size_t>(n));
            }
            if (!test::SendAll(to, std::string(buffer, static_cast<size_t>(n)))) break;
        }
        ::shutdown(to, SHUT_WR);
    }
};

int Count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Get(uint16_t port, const std::string &url) { return test::Get(port, url); }

// The session request a host sends, naming the parent in force.
std::string SessionRequest(uint16_t parentPort, const std::string &id, const std::string &secret)
{
    const std::string port = std::to_string(parentPort);
    return "GET http://127.0.0.1/configure HTTP/1.1\r\nX-CONFIGURE: 1\r\nAUTHSEQUENCENO: 9\r\nPARENTIP: "
           "127.0.0.1\r\nPARENTUNCOMPRESSEDPORT: " +
           port + "\r\nAUTHSSLPARENTPORT: 0\r\nPARENTCOMPRESSEDPORT: " + port +
           "\r\nAUTHSESSIONIDLEN: " + std::to_string(id.size()) + "\r\nAUTHSESSIONID: " + id +
           "\r\nAUTHSECRETLEN: " + std::to_string(secret.size()) + "\r\nAUTHSECRET: " + secret + "\r\n\r\n";
}

std::string CredentialsFile(const std::string &lines)
{
    const std::string path = test::JoinPath(test::NewDir("credentials"), "sessions");
    EXPECT_TRUE(test::WriteFileBytes(path, lines));
    EXPECT_EQ(0, chmod(path.c_str(), 0600));
    return path;
}

// A child keeps its connections to the parent: requests one after another
// use one, and one that finds none opens one more ahead for the next, so
// that the pool keeps one more than was needed at once. The parent tells
// the child how long it waits, and the child's browser never sees it.
TEST(PxLink, ChildKeepsTheLinkWarmAndOpensOneAhead)
{
    test::WebOrigin origin;
    Proxy parent, child;
    ASSERT_TRUE(test::Start(&parent, test::NewDir("parent")));
    Relay link(parent.port);
    ASSERT_NE(0, link.port);
    ASSERT_TRUE(test::Start(&child, test::NewDir("child"), test::ParentSwitches(link.port)));

    for (const char *path : {"/text/a", "/text/b", "/text/c"}) {
        const std::string answer = Get(child.port, origin.Url(path));
        EXPECT_NE(std::string::npos, answer.find(test::OriginText(path))) << answer;
        EXPECT_EQ(std::string::npos, answer.find("Keep-Alive")) << answer;
    }
    EXPECT_EQ(1, link.connections.load()) << "one after another on one kept connection";
    EXPECT_EQ(3, Count(link.Down(), "\r\nKeep-Alive: timeout=65\r\n")) << link.Down();

    // Two at once: the second finds the pool dry, and one more is opened
    // ahead of the next request.
    OsSocket held = test::SendRequest(child.port, "GET " + origin.Url("/silent/x") + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::Eventually([&] { return origin.Hits("/silent/x") == 1; }));
    EXPECT_NE(std::string::npos, Get(child.port, origin.Url("/text/d")).find(test::OriginText("/text/d")));
    EXPECT_TRUE(test::Eventually([&] { return link.connections.load() == 3; })) << link.connections.load();
    // The next ones find a kept one while the first is still held.
    EXPECT_NE(std::string::npos, Get(child.port, origin.Url("/text/e")).find(test::OriginText("/text/e")));
    EXPECT_NE(std::string::npos, Get(child.port, origin.Url("/text/f")).find(test::OriginText("/text/f")));
    EXPECT_EQ(3, link.connections.load());
    OsCloseSocket(held);
    EXPECT_TRUE(test::Stop(&child));
    EXPECT_TRUE(test::Stop(&parent));
}

// A parent of the test that keeps its connections open and says how long
// with the Keep-Alive field it is given ("" for none).
struct KeepingParent {
    std::string keepAlive;
    Listener l;
    uint16_t port = 0;
    const std::atomic<int> &connections = l.connections;

    explicit KeepingParent(const std::string &field) : keepAlive(field)
    {
        l.Start([this](OsSocket c) { l.threads.emplace_back([this, c] { Serve(c); }); });
        port = l.port;
    }
    void Serve(OsSocket c)
    {
        std::string in;
        char buffer[4096];
        for (int n; (n = OsRecv(c, buffer, sizeof buffer)) > 0;) {
            in.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
                in.erase(0, end + 4);
                const std::string field = keepAlive.empty() ? "" : "Keep-Alive: " + keepAlive + "\r\n";
                if (!test::SendAll(c, "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n" + field +
                                          "Content-Length: 2\r\n\r\nok"))
                    return;
            }
        }
    }
};

// The child keeps a connection to its parent only as long as the parent's
// Keep-Alive allows, less a second for the way: one that allows a second
// gets a new connection for every request.
TEST(PxLink, ChildKeepsTheParentsConnectionsNoLongerThanItSays)
{
    for (const std::string field : {"", "timeout=30, max=100", "timeout=1"}) {
        KeepingParent parent(field);
        ASSERT_NE(0, parent.port);
        Proxy child;
        ASSERT_TRUE(test::Start(&child, test::NewDir("child"), test::ParentSwitches(parent.port)));
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(std::string::npos, Get(child.port, "http://127.0.0.9/" + std::to_string(i)).find("\r\n\r\nok"));
        EXPECT_EQ(field == "timeout=1" ? 3 : 1, parent.connections.load()) << field;
        EXPECT_TRUE(test::Stop(&child));
    }
}

// A parent started with -C serves what a child signed with a session it
// lists, and answers 407 to anything else: unsigned, signed with another
// secret, stale or replayed. Each is counted, and the secret never
// crosses the link.
TEST(PxLink, ParentAdmitsOnlyProvenChildrenAndTheSecretStaysHome)
{
    test::WebOrigin origin;
    const std::string secret = "Xq7-the-session-secret-9Zr";
    Proxy parent, child;
    ASSERT_TRUE(test::Start(&parent, test::NewDir("parent"),
                            " -C" + CredentialsFile("# test\nsess-42 " + secret + "\nother x\n")));
    Relay link(parent.port);
    ASSERT_TRUE(test::Start(&child, test::NewDir("child"), test::ParentSwitches(link.port)));

    // Before the host sets a session, the child cannot prove one.
    std::string answer = Get(child.port, origin.Url("/text/early"));
    EXPECT_EQ(0u, answer.find("HTTP/1.1 407 ")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Proxy-Authenticate: PX-HMAC\r\n")) << answer;
    EXPECT_EQ(0, origin.Hits("/text/early"));

    ASSERT_NE(std::string::npos,
              test::LibraryExchange(child.port, SessionRequest(link.port, "sess-42", secret)).find("X-CONFIGURE: 1"));
    for (const char *path : {"/text/a", "/text/b"}) {
        answer = Get(child.port, origin.Url(path));
        EXPECT_NE(std::string::npos, answer.find(test::OriginText(path))) << answer;
    }
    const std::string up = link.Up();
    EXPECT_EQ(2, Count(up, "\r\nProxy-Authorization: PX-HMAC session=")) << up;
    EXPECT_EQ(std::string::npos, (up + link.Down()).find(secret)) << "the secret crossed the link";
    // Nor does the proof go on to the origin.
    EXPECT_EQ("", test::FieldOf(origin.Head("/text/a"), "Proxy-Authorization"));

    // A request the child sent, sent again as it was, is a replay.
    const size_t proof = up.find("\r\nProxy-Authorization: PX-HMAC");
    ASSERT_NE(std::string::npos, proof);
    const size_t at = up.rfind("GET http://", proof);
    const std::string first = up.substr(at, up.find("\r\n\r\n", at) + 4 - at);
    answer = test::FullExchange(parent.port, first);
    EXPECT_EQ(0u, answer.find("HTTP/1.0 407 ")) << answer;

    const std::string url = origin.Url("/text/z");
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    auto signedBy = [&](const std::string &key, int64_t time, uint64_t seq) {
        return "GET " + url +
               " HTTP/1.1\r\nProxy-Authorization: " + PxSignLinkRequest(key, "GET", url, "sess-42", 77, seq, time) +
               "\r\nConnection: close\r\n\r\n";
    };
    EXPECT_EQ(0u, test::FullExchange(parent.port, "GET " + url + " HTTP/1.1\r\n\r\n").find("HTTP/1.0 407 "));
    EXPECT_EQ(0u, test::FullExchange(parent.port, signedBy("guessed", now, 1)).find("HTTP/1.0 407 "));
    EXPECT_EQ(0u, test::FullExchange(parent.port, signedBy(secret, now - 3600, 1)).find("HTTP/1.0 407 "));
    answer = test::FullExchange(parent.port, signedBy(secret, now, 1));
    EXPECT_NE(std::string::npos, answer.find(test::OriginText("/text/z"))) << "a proof made anywhere is a proof";
    EXPECT_EQ(1, origin.Hits("/text/z"));

    std::map<std::string, std::string> status = test::Status(parent.port);
    EXPECT_EQ("3", status["link_admitted"]);
    EXPECT_EQ("2", status["link_unsigned"]);  // the early one and the bare one
    EXPECT_EQ("1", status["link_bad_mac"]);
    EXPECT_EQ("1", status["link_stale"]);
    EXPECT_EQ("1", status["link_replayed"]);
    EXPECT_EQ("5", status["refused"]);
    const std::string metrics = test::FullExchange(parent.port, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, metrics.find("pxproxy_link_admissions_total{result=\"replayed\"} 1")) << metrics;
    EXPECT_NE(std::string::npos, metrics.find("pxproxy_errors_total{status=\"407\"} 5")) << metrics;
    // Control requests are the library's, unsigned as ever.
    EXPECT_FALSE(test::Status(parent.port).empty());
    EXPECT_TRUE(test::Stop(&child));
    EXPECT_TRUE(test::Stop(&parent));
}

// What a parent needs to be safe beyond loopback is refused when missing,
// each with its reason, and the secrets are never in what it says.
int64_t StatusNumber(uint16_t port, const char *key)
{
    const auto values = test::Status(port);
    auto at = values.find(key);
    return at == values.end() ? -1 : std::stoll(at->second);
}

// A pushing parent leaves out of a page's pushes what the same child asked
// for itself lately. Two children on one address are two sessions: what
// one asked for is still pushed to the other.
TEST(PxLink, ParentTellsChildrenOnOneAddressApartBySession)
{
    test::WebOrigin origin;
    const std::string fields = "Content-Type: application/javascript\r\nCache-Control: max-age=600\r\n";
    origin.Put("/s/a.js", fields, "var a;");
    origin.Put("/s/page.html", "Content-Type: text/html\r\nCache-Control: max-age=600\r\n",
               "<script src=a.js></script>");
    Proxy parent, first, second;
    ASSERT_TRUE(
        test::Start(&parent, test::NewDir("parent"), " -Y -C" + CredentialsFile("one secret-one\ntwo secret-two\n")));
    struct Child {
        Proxy *proxy;
        const char *session, *secret;
    };
    for (const Child &c : {Child{&first, "one", "secret-one"}, Child{&second, "two", "secret-two"}}) {
        ASSERT_TRUE(test::Start(c.proxy, test::NewDir(c.session), test::ParentSwitches(parent.port)));
        ASSERT_NE(std::string::npos,
                  test::LibraryExchange(c.proxy->port, SessionRequest(parent.port, c.session, c.secret))
                      .find("X-CONFIGURE: 1"));
    }
    EXPECT_NE(std::string::npos, Get(first.port, origin.Url("/s/a.js")).find("var a;"));
    // The second child gets the script ahead; the first, which asked for it
    // itself, does not.
    EXPECT_NE(std::string::npos, Get(second.port, origin.Url("/s/page.html")).find("<script"));
    EXPECT_TRUE(test::Eventually([&] { return StatusNumber(second.port, "push_stored") == 1; }));
    EXPECT_NE(std::string::npos, Get(first.port, origin.Url("/s/page.html")).find("<script"));
    EXPECT_TRUE(test::Eventually([&] { return StatusNumber(parent.port, "push_pages") == 2; }));
    EXPECT_EQ(1, StatusNumber(parent.port, "push_sent"));
    EXPECT_EQ(0, StatusNumber(first.port, "push_received"));
    EXPECT_EQ(1, origin.Hits("/s/a.js"));
    EXPECT_TRUE(test::Stop(&second));
    EXPECT_TRUE(test::Stop(&first));
    EXPECT_TRUE(test::Stop(&parent));
}

TEST(PxLink, ParentSwitchesAndCredentialsAreCheckedBeforeItListens)
{
    const std::string good = CredentialsFile("alice topsecret\n");
    const std::string open = CredentialsFile("alice topsecret\n");
    ASSERT_EQ(0, chmod(open.c_str(), 0644));
    const std::string empty = CredentialsFile("# nobody\n");
    const struct {
        std::string switches, why;
    } refused[] = {
        {" -b10.213.0.1", "give -C"},
        {" -b10.213.0.300 -C" + good, "not a dotted IPv4 address"},
        {" -C" + open, "other users (mode 0644)"},
        {" -C" + empty, "names no session"},
        {" -C" + good + ".missing", "cannot be opened"},
        {" -C", "credentials file is missing"},
    };
    for (const auto &r : refused) {
        const std::string dir = test::NewDir("refused");
        const std::string err = test::JoinPath(dir, "stderr");
        const std::string line = "-p" + std::to_string(test::FreePort()) + r.switches + " 2>" + err;
        const int code = std::system((std::string(RAZOVA_PXPROXY_PATH) + " " + line).c_str());
        EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 2) << r.switches;
        std::string said;
        test::ReadFileBytes(err, &said);
        EXPECT_NE(std::string::npos, said.find(r.why)) << said;
        EXPECT_EQ(std::string::npos, said.find("topsecret")) << said;
    }
}

// ---------------------------------------------------------------------------
// A child and a parent on two machines: two network namespaces joined by a
// veth pair, with addresses that exist only inside them.

// An origin in a helper process, for the parent's namespace: its port goes
// to the file named first, then it serves until it is ended.
int LinkOrigin(const std::vector<std::string> &args)
{
    test::WebOrigin origin;
    if (origin.port == 0 || args.empty() || !test::WriteFileBytes(args[0] + ".tmp", std::to_string(origin.port)) ||
        std::rename((args[0] + ".tmp").c_str(), args[0].c_str()) != 0)
        return 1;
    for (;;) OsSleep(1000);
}
test::HelperRegistration g_linkOrigin("link-origin", LinkOrigin);

int Shell(const std::string &command) { return std::system(command.c_str()); }

// The two namespaces and their link; all of it goes at the end.
struct TwoMachines {
    std::string near, far, error;  // the child's namespace, the parent's
    bool made = false;
    TwoMachines()
    {
        const std::string tag = std::to_string(getpid() % 1000000);
        near = "pxl" + tag + "n";
        far = "pxl" + tag + "f";
        if (access("/usr/sbin/ip", X_OK) != 0) {
            error = "no ip command (iproute2)";
            return;
        }
        if (Shell("ip netns add " + far + " 2>/dev/null") != 0) {
            error = "ip netns add failed: this test needs CAP_NET_ADMIN";
            return;
        }
        made = true;
        const std::string steps[] = {
            "ip netns add " + near,
            "ip link add " + far + "0 type veth peer name " + near + "0",
            "ip link set " + far + "0 netns " + far,
            "ip link set " + near + "0 netns " + near,
            "ip -n " + far + " addr add 10.213.0.1/30 dev " + far + "0",
            "ip -n " + near + " addr add 10.213.0.2/30 dev " + near + "0",
            "ip -n " + far + " link set " + far + "0 up",
            "ip -n " + near + " link set " + near + "0 up",
            "ip -n " + far + " link set lo up",
            "ip -n " + near + " link set lo up",
        };
        for (const std::string &step : steps)
            if (Shell(step) != 0) {
                error = "\"" + step + "\" failed";
                return;
            }
    }
    ~TwoMachines()
    {
        // The veth pair goes with its namespaces.
        if (made) Shell("ip netns del " + near + " 2>/dev/null; ip netns del " + far);
    }
    std::string In(const std::string &ns) const { return "ip netns exec " + ns + " "; }
};

// Starts a program inside a namespace; ip execs it in place, so its
// process id is the program's.
OsHandle StartIn(const std::string &ns, const std::string &program, const std::string &args, const std::string &dir,
                 uint32_t *pid)
{
    return OsCreateProcess("/usr/sbin/ip", ("netns exec " + ns + " " + program + " " + args).c_str(), dir.c_str(), pid);
}

bool StartProxyIn(Proxy *p, const std::string &ns, const std::string &dir, const std::string &switches)
{
    p->dir = dir;
    p->port = test::FreePort();
    p->process = StartIn(ns, RAZOVA_PXPROXY_PATH, "-p" + std::to_string(p->port) + switches, dir, &p->pid);
    return p->process &&
           OsWaitForProcessReady(p->process, test::ExitEventName(p->pid).c_str(), 5000) == OS_WAIT_OBJECT_0;
}

// What curl in a namespace got: head and body. No proxy of the
// environment's: only the one a request names with -x.
std::string CurlIn(const TwoMachines &m, const std::string &ns, const std::string &args)
{
    const std::string out = test::JoinPath(test::NewDir("curl"), "out");
    Shell(m.In(ns) + "env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY curl -s -i --max-time 30 " + args +
          " >" + out + " 2>&1");
    std::string text;
    test::ReadFileBytes(out, &text);
    return text;
}

TEST(PxLink, ChildAndParentOnTwoMachinesJoinedByAVethPair)
{
    if (Shell("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    TwoMachines m;
    if (!m.made) GTEST_SKIP() << m.error;
    ASSERT_EQ("", m.error);

    char self[OS_PATH_BUFFER];
    ASSERT_TRUE(OsGetExecutablePath(self, sizeof self));
    const std::string portFile = test::JoinPath(test::NewDir("origin"), "port");
    uint32_t originPid = 0;
    OsHandle origin = StartIn(m.far, self, "--helper link-origin " + portFile, test::ScratchDir(), &originPid);
    ASSERT_NE(nullptr, origin);
    std::string originPort;
    EXPECT_TRUE(test::Eventually([&] { return test::ReadFileBytes(portFile, &originPort); }));

    const std::string secret = "veth-secret-5d1c";
    Proxy parent, child;
    ASSERT_TRUE(StartProxyIn(&parent, m.far, test::NewDir("parent"),
                             " -b10.213.0.1 -N127.0.0.0/8 -C" + CredentialsFile("host-session " + secret + "\n")));
    const std::string parentPort = std::to_string(parent.port);
    ASSERT_TRUE(StartProxyIn(&child, m.near, test::NewDir("child"),
                             " -N127.0.0.0/8,10.213.0.0/30 -P10.213.0.1 -D" + parentPort));
    const std::string url = "http://127.0.0.1:" + originPort + "/text/";

    // Beyond its loopback the parent serves only what a child signed, and
    // no control request at all.
    std::string answer = CurlIn(m, m.near, "-x http://10.213.0.1:" + parentPort + " " + url + "direct");
    EXPECT_EQ(0u, answer.find("HTTP/1.0 407 ")) << answer;
    answer = CurlIn(m, m.near, "http://10.213.0.1:" + parentPort + "/status");
    EXPECT_EQ(0u, answer.find("HTTP/1.0 403 ")) << answer;

    // The host sets the session on the child, as the library does.
    const std::string session = "-H 'X-CONFIGURE: 1' -H 'AUTHSEQUENCENO: 3' -H 'PARENTIP: 10.213.0.1' "
                                "-H 'PARENTUNCOMPRESSEDPORT: " +
                                parentPort +
                                "' -H 'AUTHSSLPARENTPORT: 0' "
                                "-H 'PARENTCOMPRESSEDPORT: " +
                                parentPort +
                                "' -H 'AUTHSESSIONIDLEN: 12' "
                                "-H 'AUTHSESSIONID: host-session' -H 'AUTHSECRETLEN: " +
                                std::to_string(secret.size()) + "' -H 'AUTHSECRET: " + secret + "' ";
    answer = CurlIn(m, m.near, session + "http://127.0.0.1:" + std::to_string(child.port) + "/configure");
    EXPECT_NE(std::string::npos, answer.find("X-CONFIGURE: 1")) << answer;
    for (const char *name : {"a", "b"}) {
        answer = CurlIn(m, m.near, "-x http://127.0.0.1:" + std::to_string(child.port) + " " + url + name);
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200 ")) << answer;
        EXPECT_NE(std::string::npos, answer.find(test::OriginText(std::string("/text/") + name))) << answer;
    }

    answer = CurlIn(m, m.far, "http://127.0.0.1:" + parentPort + "/status");
    EXPECT_NE(std::string::npos, answer.find("\nlink_admitted=2\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("\nlink_unsigned=1\n")) << answer;
    EXPECT_TRUE(test::Stop(&child));
    EXPECT_TRUE(test::Stop(&parent));
    OsTerminateProcess(origin);
    EXPECT_TRUE(test::WaitProcess(origin, 5000));
    OsCloseHandle(origin);
}

}  // namespace
