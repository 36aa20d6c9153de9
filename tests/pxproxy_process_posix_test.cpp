// pxproxy as a POSIX process: what its memory does with a hostile parent's
// answer, and what it tells a person at a terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "../pxproxy/web/web.h"
#include "proxy_support.h"
#include "test_support.h"

namespace {

using test::Proxy;

// A parent on the compressed link whose one answer is a gzip member that
// inflates a thousandfold: a small download that would fill the memory of
// a proxy that inflates each piece whole. It may be kept for a minute.
struct BombParent {
    OsSocket listener = OS_INVALID_SOCKET;
    uint16_t port = 0;
    std::string bomb;
    std::thread thread;
    explicit BombParent(uint64_t inflated)
    {
        PxGzip deflater;
        PxGzipBeginDeflate(&deflater);
        const std::string zeros(1 << 20, '\0');
        for (uint64_t i = 0; i < inflated >> 20; ++i) PxGzipFeed(&deflater, zeros.data(), zeros.size(), false, &bomb);
        PxGzipFeed(&deflater, nullptr, 0, true, &bomb);
        PxGzipEnd(&deflater);
        listener = OsTcpSocket();
        if (!OsBind(listener, test::LOOPBACK, 0) || !OsListen(listener, 4)) return;
        port = OsSocketPort(listener);
        thread = std::thread([this] {
            if (OsWaitReadable(listener, 20000) != 1) return;
            OsSocket c = OsAccept(listener);
            std::string head;
            char chunk[4096];
            while (head.find("\r\n\r\n") == std::string::npos && OsWaitReadable(c, 10000) == 1) {
                const int n = OsRecv(c, chunk, sizeof chunk);
                if (n <= 0) break;
                head.append(chunk, static_cast<size_t>(n));
            }
            test::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                             "Cache-Control: max-age=60\r\nContent-Length: " +
                                 std::to_string(bomb.size()) + "\r\nConnection: close\r\n\r\n" + bomb);
            OsCloseSocket(c);
        });
    }
    ~BombParent()
    {
        if (thread.joinable()) thread.join();
        OsCloseSocket(listener);
    }
};

// Inflated for a client that did not ask for gzip, the answer goes on in
// bounded steps, as it comes and from the cache, which keeps it as it came:
// the proxy's peak memory grows by a small part of it.
TEST(PxProxyProcess, GzipBombFromTheParentKeepsMemoryBounded)
{
    const uint64_t inflated = 256ull << 20;
    BombParent parent(inflated);
    ASSERT_NE(0, parent.port);
    Proxy p;
    ASSERT_TRUE(test::Start(&p, test::NewDir("bomb"), " -c1 -P\"127.0.0.1\" -d" + std::to_string(parent.port)));
    const long before = test::PeakKiB(p.pid);
    ASSERT_LT(0, before);
    for (const char *how : {"relayed", "from the cache"}) {
        SCOPED_TRACE(how);
        OsSocket s = test::Connect(p.port);
        ASSERT_TRUE(test::SendAll(s, "GET http://127.0.0.9/bomb HTTP/1.0\r\n\r\n"));
        uint64_t received = 0;
        std::string chunk(1 << 16, '\0'), head;
        while (OsWaitReadable(s, 20000) == 1) {
            const int n = OsRecv(s, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) break;
            if (head.size() < 4096) head.append(chunk.data(), static_cast<size_t>(std::min(n, 4096)));
            received += static_cast<uint64_t>(n);
        }
        OsCloseSocket(s);
        EXPECT_GT(received, inflated) << "the whole body, inflated, and its head";
        EXPECT_EQ(std::string(how) == "relayed", head.find("X-Cache: HIT") == std::string::npos);
    }
    const long after = test::PeakKiB(p.pid);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed memory: the peak measures them.
    (void)after;
#else
    EXPECT_LT(after - before, 8 * 1024) << "peak " << before << " KiB before, " << after << " KiB after";
#endif
    EXPECT_TRUE(test::Stop(&p));
}

// A person at a terminal gets the usage and the version on standard
// output, and the proxy does not start.
TEST(PxProxyProcess, HelpAndVersionGoToStandardOutput)
{
    for (const char *arg : {"--help", "--version"}) {
        SCOPED_TRACE(arg);
        const std::string dir = test::NewDir("help");
        const std::string out = test::JoinPath(dir, "out.txt");
        const std::string command =
            "cd \"" + dir + "\" && \"" RAZOVA_PXPROXY_PATH "\" " + arg + " >\"" + out + "\" 2>/dev/null";
        const int rc = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
        std::string text;
        ASSERT_TRUE(test::ReadFileBytes(out, &text));
        EXPECT_EQ(0u, text.find(std::string(arg) == "--help" ? "pxproxy: " : "pxproxy ")) << text;
        if (std::string(arg) == "--help") {
            EXPECT_NE(std::string::npos, text.find("-p<port>")) << text;
        }
        uint64_t size = 0;
        EXPECT_FALSE(OsFindFile(test::JoinPath(dir, "cache.db").c_str(), &size)) << "it started";
    }
}

// What goes wrong is told one line each, with the time and the system's
// own text for the cause.
TEST(PxProxyProcess, ErrorLinesCarryATimeAndTheSystemsReason)
{
    const std::string dir = test::NewDir("error-lines");
    // cache.db cannot be a file, and the control port is someone else's.
    ASSERT_EQ(0, ::mkdir(test::JoinPath(dir, "cache.db").c_str(), 0700));
    const uint16_t port = test::FreePort();
    OsSocket holder = OsTcpSocket();
    ASSERT_TRUE(OsBind(holder, test::LOOPBACK, port) && OsListen(holder, 4));
    const std::string err = test::JoinPath(dir, "err.txt");
    const std::string command =
        "cd \"" + dir + "\" && \"" RAZOVA_PXPROXY_PATH "\" -p" + std::to_string(port) + " 2>\"" + err + "\"";
    const int rc = std::system(command.c_str());
    OsCloseSocket(holder);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0) << rc;
    std::string text;
    ASSERT_TRUE(test::ReadFileBytes(err, &text));
    // Each line: the time, "pxproxy:", what failed, the system's reason.
    const std::pair<std::string, std::string> expected[] = {
        {"pxproxy: warning: cannot open or write cache.db", std::string("(") + std::strerror(EISDIR) + ")"},
        {"pxproxy: cannot listen on 127.0.0.1:" + std::to_string(port), std::string(": ") + std::strerror(EADDRINUSE)},
    };
    size_t at = 0;
    for (const auto &[what, reason] : expected) {
        SCOPED_TRACE(what);
        const size_t end = text.find('\n', at);
        ASSERT_NE(std::string::npos, end) << text;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        EXPECT_TRUE(test::IsIsoUtcTime(line.substr(0, 20))) << line;
        EXPECT_EQ(21u, line.find(what)) << line;
        EXPECT_NE(std::string::npos, line.find(reason)) << line;
    }
    EXPECT_EQ(text.size(), at) << "more lines than expected: " << text;
}

}  // namespace
