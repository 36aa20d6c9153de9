// curl through pxproxy to the tests' local origin, and HTTPS through a
// CONNECT tunnel to a local TLS server with a throwaway certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "proxy_support.h"
#include "test_support.h"
#include "web_origin.h"

namespace {

using test::Proxy;
using test::WebOrigin;

bool Have(const char *program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output, and its exit status in *status.
std::string Shell(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f) return "<not run>";
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    int rc = pclose(f);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// curl through the proxy only: no proxy setting of the environment applies.
std::string Curl(const Proxy &p, const std::string &arguments, int *status = nullptr)
{
    return Shell("curl -s -S --max-time 60 --noproxy '' -x http://127.0.0.1:" + std::to_string(p.port) + " " +
                     arguments + " 2>&1",
                 status);
}

class PxCurl : public ::testing::Test {
protected:
    WebOrigin origin;
    Proxy p;
    void SetUp() override
    {
        if (!Have("curl")) GTEST_SKIP() << "curl is not installed (./go test installs it)";
        ASSERT_NE(0, origin.port);
        ASSERT_TRUE(test::Start(&p, test::NewDir("proxy"), " -S4"));
    }
    // Quoted for the shell (appended, not concatenated: g++ 12 at -O3 sees a
    // false overlap in "'" + text).
    std::string Url(const std::string &path) const
    {
        std::string quoted(1, '\'');
        quoted += origin.Url(path);
        quoted += '\'';
        return quoted;
    }
};

TEST_F(PxCurl, GetPostChunkedCacheAndRevalidation)
{
    int status = -1;
    EXPECT_EQ(test::OriginText("/text/a"), Curl(p, Url("/text/a"), &status));
    EXPECT_EQ(0, status);
    // Kept connections: curl asks twice on one connection.
    std::string two = Curl(p, "-w '[%{num_connects}]' " + Url("/text/b") + " " + Url("/chunked/c"));
    EXPECT_EQ(test::OriginText("/text/b") + "[1]one two three[0]", two);

    const std::string file = test::JoinPath(test::NewDir("upload"), "body");
    std::string body;
    for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(test::WriteFileBytes(file, body));
    EXPECT_EQ(body, Curl(p, "--data-binary @" + file + " " + Url("/echo/post")));
    EXPECT_EQ(std::to_string(body.size()), test::FieldOf(origin.Head("/echo/post"), "Content-Length"));
    EXPECT_EQ(body, Curl(p, "-H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + Url("/echo/chunked")));
    EXPECT_EQ(body, origin.Body("/echo/chunked"));

    // The second GET is the cache's; the origin saw one.
    std::string again = Curl(p, "-i " + Url("/text/a"));
    EXPECT_NE(std::string::npos, again.find("X-Cache: HIT\r\n")) << again;
    EXPECT_EQ(1, origin.Hits("/text/a"));
    // A copy that must be revalidated is: the origin answers 304 to the proxy.
    Curl(p, Url("/etag/r"));
    std::string revalidated = Curl(p, "-i " + Url("/etag/r"));
    EXPECT_EQ(0u, revalidated.find("HTTP/1.1 200 ")) << revalidated;
    EXPECT_NE(std::string::npos, revalidated.find("X-Cache: REVALIDATED\r\n"));
    EXPECT_EQ(2, origin.Hits("/etag/r"));
    EXPECT_EQ("\"v1\"", test::FieldOf(origin.Head("/etag/r"), "If-None-Match"));
}

TEST_F(PxCurl, LargeDownloadKeepsTheProxysMemoryBounded)
{
    const uint64_t size = 64ull * 1024 * 1024;
    const long before = test::PeakKiB(p.pid);
    ASSERT_LT(0, before);
    int status = -1;
    EXPECT_EQ(std::to_string(size),
              Curl(p, "-o /dev/null -w '%{size_download}' " + Url("/big/" + std::to_string(size)), &status));
    EXPECT_EQ(0, status);
    const long after = test::PeakKiB(p.pid);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed memory (quarantine, per-thread
    // caches, shadow): the peak measures them, not the relay.
    (void)after;
#else
    // Relayed in pieces: the peak grows by far less than the answer.
    EXPECT_LT(after - before, 16 * 1024) << "peak " << before << " KiB before, " << after << " KiB after";
#endif
}

TEST_F(PxCurl, HttpsThroughATunnelToALocalTlsServer)
{
    if (!Have("openssl")) GTEST_SKIP() << "openssl is not installed (./go test installs it)";
    const std::string dir = test::NewDir("tls");
    const std::string key = test::JoinPath(dir, "key.pem"), cert = test::JoinPath(dir, "cert.pem");
    int status = -1;
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
          " -keyout " +
              key + " -out " + cert + " >/dev/null 2>&1",
          &status);
    ASSERT_EQ(0, status);
    const uint16_t port = test::FreePort();
    uint32_t pid = 0;
    const std::string line =
        " s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port) + " -cert " + cert + " -key " + key;
    const std::string openssl = Shell("command -v openssl | tr -d '\\n'");
    OsHandle server = OsCreateProcess(openssl.c_str(), line.c_str(), dir.c_str(), &pid);
    ASSERT_NE(nullptr, server);
    EXPECT_TRUE(test::Eventually([&] {
        OsSocket s = test::Connect(port);
        if (s == OS_INVALID_SOCKET) return false;
        OsCloseSocket(s);
        return true;
    }));
    // "localhost" goes to the proxy in the CONNECT; the proxy takes it for
    // the loopback without asking a resolver.
    std::string page = Curl(p, "--cacert " + cert + " https://localhost:" + std::to_string(port) + "/", &status);
    EXPECT_EQ(0, status) << page;
    EXPECT_NE(std::string::npos, page.find("s_server")) << page;
    OsTerminateProcess(server);
    test::WaitProcess(server, 5000);
    OsCloseHandle(server);
}

}  // namespace
