// pxproxy's access log: one strict line per exchange, whatever its end,
// with the client's bytes escaped and no credential written.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 sees std::regex's own state as maybe uninitialized in the
// sanitizer build: a false report from inside the library.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <regex>
#include <string>
#include <vector>

#include "../pxproxy/web/access_line.h"
#include "proxy_support.h"
#include "test_support.h"
#include "web_origin.h"

namespace {

using test::Answer;
using test::Proxy;
using test::WebOrigin;

// The whole line: client, two dashes, the time, the escaped request, the
// status, the body bytes, one of the result words, the milliseconds.
const std::regex LINE(
    R"(^(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}) - - )"
    R"(\[\d{2}/(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d{2}:\d{2}:\d{2} \+0000\] )"
    R"lit("((?:[\x20\x21\x23-\x5b\x5d-\x7e]|\\["\\]|\\x[0-9a-f]{2})*)" )lit"
    R"((\d{3}) (\d+|-) )"
    R"((HIT|MISS|REVALIDATED|TUNNEL|DENIED|LOOP|BAD_REQUEST|CONTROL_DENIED|AUTH_REQUIRED|HOP_FAILED|HOP_TIMEOUT|ABORTED) (\d+)$)");

struct Line {
    std::string client, request, bytes, result;
    int status = 0;
    bool used = false;
};

// Every line of the log, each of which must match LINE whole.
std::vector<Line> ReadLog(const std::string &path)
{
    std::string text;
    EXPECT_TRUE(test::ReadFileBytes(path, &text)) << path;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is whole";
    std::vector<Line> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string raw = text.substr(at, end - at);
        std::smatch m;
        if (!std::regex_match(raw, m, LINE)) {
            ADD_FAILURE() << "not a line of the format: " << raw;
            continue;
        }
        lines.push_back(Line{m[1], m[2], m[4], m[5], std::stoi(m[3])});
    }
    return lines;
}

std::string Bytes(size_t n) { return n ? std::to_string(n) : "-"; }

// One request on a connection of its own, and the line it must leave.
struct Row {
    const char *what;
    std::string send;
    std::string request;  // the line's request field, escaped
    int status;
    const char *result;
};

TEST(PxAccessLog, EachExchangeLeavesOneStrictLine)
{
    WebOrigin origin;
    ASSERT_NE(0, origin.port);
    Proxy p;
    {
        test::ScopedEnvironment quick("PXPROXY_ANSWER_TIMEOUT_MS", "300");
        ASSERT_TRUE(test::Start(&p, test::NewDir("access-log"), " -N127.0.0.0/8 -Laccess.log"));
    }
    const std::string own = "127.0.0.1:" + std::to_string(p.port);
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/";
    auto get = [](const std::string &url, const std::string &fields = "") {
        return "GET " + url + " HTTP/1.1\r\nHost: h.example\r\n" + fields + "\r\n";
    };
    const Row rows[] = {
        {"a miss", get(origin.Url("/text/a")), "GET " + origin.Url("/text/a") + " HTTP/1.1", 200, "MISS"},
        {"then a hit", get(origin.Url("/text/a")), "GET " + origin.Url("/text/a") + " HTTP/1.1", 200, "HIT"},
        {"kept to be revalidated", get(origin.Url("/etag/e")), "GET " + origin.Url("/etag/e") + " HTTP/1.1", 200,
         "MISS"},
        {"then revalidated", get(origin.Url("/etag/e")), "GET " + origin.Url("/etag/e") + " HTTP/1.1", 200,
         "REVALIDATED"},
        {"not an allowed network", get("http://10.0.0.1/x"), "GET http://10.0.0.1/x HTTP/1.1", 403, "DENIED"},
        {"to the proxy itself", get("http://" + own + "/x"), "GET http://" + own + "/x HTTP/1.1", 403, "LOOP"},
        {"a control request of a web page", get("http://" + own + "/status"), "GET http://" + own + "/status HTTP/1.1",
         403, "CONTROL_DENIED"},
        {"no origin listens", get(nobody), "GET " + nobody + " HTTP/1.1", 502, "HOP_FAILED"},
        {"the origin is silent", get(origin.Url("/silent/s")), "GET " + origin.Url("/silent/s") + " HTTP/1.1", 504,
         "HOP_TIMEOUT"},
        {"credentials in the URL and a field",
         get("http://alice:s3cret@10.0.0.2/p", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"),
         "GET http://10.0.0.2/p HTTP/1.1", 400, "BAD_REQUEST"},
        {"quotes and backslashes the parser takes", get("http://10.0.0.3/q\"\\\"x"),
         R"(GET http://10.0.0.3/q\"\\\"x HTTP/1.1)", 403, "DENIED"},
        // Refused whole by the parser: the line is cut at the first line
        // break, so the "forged" line after the bare LF is not written.
        {"control bytes, non-ASCII and a bare LF", "GET http://h/\x1b[2J\"\\\xff HTTP/1.1\nforged 200 HIT 1\r\n\r\n",
         R"(GET http://h/\x1b[2J\"\\\xff HTTP/1.1)", 400, "BAD_REQUEST"},
    };
    std::vector<size_t> bodies;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        OsSocket s = test::Connect(p.port);
        ASSERT_TRUE(test::SendAll(s, row.send));
        std::string buffered;
        const Answer a = test::ReadAnswer(s, &buffered);
        OsCloseSocket(s);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(row.status, a.status);
        bodies.push_back(a.body.size());
    }
    // A tunnel: its line comes as it closes, with the bytes it carried.
    OsSocket s = test::Connect(p.port);
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port);
    ASSERT_TRUE(test::SendAll(s, "CONNECT " + authority + " HTTP/1.1\r\n\r\nGET /text/t HTTP/1.1\r\nHost: x\r\n" +
                                     "Connection: close\r\n\r\n"));
    const std::string through = test::ReadToEnd(s, test::HANG_MS);
    OsCloseSocket(s);
    const size_t established = through.find("\r\n\r\n");
    ASSERT_EQ(0u, through.find("HTTP/1.1 200 ")) << through;
    ASSERT_NE(std::string::npos, through.find(test::OriginText("/text/t")));
    ASSERT_TRUE(test::Stop(&p));

    std::vector<Line> lines = ReadLog(test::JoinPath(p.dir, "access.log"));
    ASSERT_EQ(std::size(rows) + 1, lines.size());
    // Lines come in the order the exchanges ended, which the client does
    // not see: each row finds its own.
    auto take = [&lines](const std::string &request, const std::string &result) -> Line * {
        for (Line &l : lines)
            if (!l.used && l.request == request && l.result == result) return l.used = true, &l;
        return nullptr;
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        const Line *l = take(rows[i].request, rows[i].result);
        ASSERT_NE(nullptr, l) << rows[i].request << " " << rows[i].result;
        EXPECT_EQ("127.0.0.1", l->client);
        EXPECT_EQ(rows[i].status, l->status);
        EXPECT_EQ(Bytes(bodies[i]), l->bytes);
    }
    const Line *tunnel = take("CONNECT " + authority + " HTTP/1.1", "TUNNEL");
    ASSERT_NE(nullptr, tunnel);
    EXPECT_EQ(200, tunnel->status);
    EXPECT_EQ(Bytes(through.size() - established - 4), tunnel->bytes);

    std::string text;
    ASSERT_TRUE(test::ReadFileBytes(test::JoinPath(p.dir, "access.log"), &text));
    EXPECT_EQ(std::string::npos, text.find("s3cret"));
    EXPECT_EQ(std::string::npos, text.find("YWxpY2U6czNjcmV0"));
    EXPECT_EQ(std::string::npos, text.find("forged"));
}

// The cases a client can make up beyond a well-formed URL: what is taken
// out of the line and what stays.
TEST(PxAccessLog, CredentialsLeaveTheRequestAndNothingElseDoes)
{
    const struct {
        const char *head, *field;
    } cases[] = {
        {"GET http://u:p@h/a HTTP/1.1\r\n", "GET http://h/a HTTP/1.1"},
        {"GET http://u@h:8080?q=1 HTTP/1.1\r\n", "GET http://h:8080?q=1 HTTP/1.1"},
        {"GET http://h/a@b HTTP/1.1\r\n", "GET http://h/a@b HTTP/1.1"},  // an @ in the path is the path's
        {"GET http://a@b@h/ HTTP/1.1\r\n", "GET http://h/ HTTP/1.1"},
        {"CONNECT u:p@h:443 HTTP/1.1\r\n", "CONNECT h:443 HTTP/1.1"},
        {"GET  http://u:p@h/ http://v:q@i/\r\n", "GET  http://h/ http://i/"},  // doubled spaces, two URLs
        {"GET /a HTTP/1.1\rProxy-Authorization: Basic x\r\n", "GET /a HTTP/1.1"},
        {"X\tY\x7f", R"(X\x09Y\x7f)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(c.field, PxLogRawRequestLine(c.head));
    }
    EXPECT_EQ("CONNECT h:443 HTTP/1.1", PxLogRequestLine("CONNECT", "u:p@h:443", "HTTP/1.1"));
    const std::string longTarget = "http://h/" + std::string(2 * PX_LOG_REQUEST_LIMIT, 'a');
    const std::string cut = PxLogRequestLine("GET", longTarget, "HTTP/1.1");
    EXPECT_EQ(PX_LOG_REQUEST_LIMIT + 3, cut.size());
    EXPECT_EQ("...", cut.substr(cut.size() - 3));
}

#ifndef _WIN32
// The proxy as the test's own child, so that a signal reaches it alone.
pid_t Spawn(const std::string &dir, const std::vector<std::string> &switches)
{
    std::vector<char *> argv{const_cast<char *>("pxproxy")};
    for (const std::string &s : switches) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        execv(RAZOVA_PXPROXY_PATH, argv.data());
        _exit(98);
    }
    return child;
}

// Ctrl+C right after the last answer: every line finished is in the log,
// and a tunnel still open gets its line as the stop cuts it off.
TEST(PxAccessLog, CtrlCLosesNoLineAndCutsTheOpenTunnelWithItsLine)
{
    WebOrigin origin;
    ASSERT_NE(0, origin.port);
    const std::string dir = test::NewDir("access-log-sigint");
    const uint16_t port = test::FreePort();
    const pid_t child = Spawn(dir, {"-p" + std::to_string(port), "-N127.0.0.0/8", "-Laccess.log"});
    ASSERT_LT(0, child);
    ASSERT_TRUE(test::Eventually([&] { return !test::Status(port)["pid"].empty(); }));
    const int refused = 20;
    for (int i = 0; i < refused; ++i)
        ASSERT_EQ(0u, test::Get(port, "http://10.0.0.1/" + std::to_string(i)).find("HTTP/1.0 403 "));
    OsSocket tunnel = test::Connect(port);
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port);
    ASSERT_TRUE(test::SendAll(tunnel, "CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
    std::string buffered;
    ASSERT_EQ(200, test::ReadAnswer(tunnel, &buffered, "HEAD").status);
    kill(child, SIGINT);
    int status = -1;
    ASSERT_TRUE(test::Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 5000));
    OsCloseSocket(tunnel);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<Line> lines = ReadLog(test::JoinPath(dir, "access.log"));
    int denied = 0, tunnels = 0;
    for (const Line &l : lines) {
        denied += l.result == "DENIED" && l.status == 403;
        tunnels += l.result == "TUNNEL" && l.status == 200 && l.request == "CONNECT " + authority + " HTTP/1.1";
    }
    EXPECT_EQ(refused, denied);
    EXPECT_EQ(1, tunnels);
    EXPECT_EQ(static_cast<size_t>(refused + 1), lines.size());
}

// A log into a pipe that nobody reads: lines are dropped and counted,
// clients are answered all the same, and the proxy still ends in time.
TEST(PxAccessLog, ALogNobodyReadsDropsLinesAndHoldsUpNoClient)
{
    const std::string dir = test::NewDir("access-log-stuck");
    const std::string fifo = test::JoinPath(dir, "access.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Held open, never read: the proxy's open does not wait for a reader.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    Proxy p;
    ASSERT_TRUE(test::Start(&p, dir, " -N127.0.0.0/8 -Laccess.fifo"));
    // Long lines fill the pipe and the buffer in a few hundred requests.
    const std::string target = "http://10.0.0.1/" + std::string(3000, 'x');
    uint64_t dropped = 0;
    for (int sent = 1; dropped == 0 && sent <= 3000; ++sent) {
        ASSERT_EQ(0u, test::Get(p.port, target + std::to_string(sent)).find("HTTP/1.0 403 "));
        if (sent % 25 == 0) dropped = std::stoull(test::Status(p.port)["access_log_dropped"]);
    }
    EXPECT_LT(0u, dropped);
    const std::string metrics = test::FullExchange(p.port, "GET /metrics HTTP/1.1\r\n\r\n");
    const size_t at = metrics.find("\npxproxy_access_log_dropped_total ");
    ASSERT_NE(std::string::npos, at) << metrics;
    EXPECT_LE(dropped, std::stoull(metrics.substr(at + 34)));
    EXPECT_TRUE(test::Stop(&p)) << "the writer, stuck in its write, kept the proxy from ending";
    close(reader);
}

// A log asked for but impossible to open ends the start with the reason,
// and a symbolic link planted in its place is not followed.
TEST(PxAccessLog, ALogThatCannotBeOpenedEndsTheStartWithItsCause)
{
    const std::string dir = test::NewDir("access-log-refused");
    ASSERT_EQ(0, mkdir(test::JoinPath(dir, "adir").c_str(), 0700));
    ASSERT_EQ(0, symlink(test::JoinPath(dir, "elsewhere").c_str(), test::JoinPath(dir, "link").c_str()));
    const struct {
        const char *path;
        int err;
    } cases[] = {{"missing/access.log", ENOENT}, {"adir", EISDIR}, {"link", ELOOP}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string err = test::JoinPath(dir, "err.txt");
        const std::string command = "cd \"" + dir + "\" && \"" RAZOVA_PXPROXY_PATH "\" -p" +
                                    std::to_string(test::FreePort()) + " -L" + c.path + " 2>\"" + err + "\"";
        const int rc = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 7) << rc;
        std::string text;
        ASSERT_TRUE(test::ReadFileBytes(err, &text));
        EXPECT_NE(std::string::npos, text.find(std::string("pxproxy: cannot open the access log \"") + c.path + "\" (" +
                                               std::strerror(c.err) + ")\n"))
            << text;
    }
    uint64_t size = 0;
    EXPECT_FALSE(OsFindFile(test::JoinPath(dir, "elsewhere").c_str(), &size)) << "the link was followed";
}
#endif

}  // namespace
