// A real session: the host changes every session setting of a running
// pxproxy through the exports, and the proxy's status shows what it took.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "spine_support.h"
#include "state_support.h"
#include "test_support.h"

namespace {

const uint32_t LOOPBACK = OsParseIPv4("127.0.0.1");

struct Awaited {
    OsHandle done = nullptr;
    int32_t result = -1;
} g_awaited;

void RAZOVA_CALL Done(int32_t result, int32_t)
{
    g_awaited.result = result;
    OsSetEvent(g_awaited.done);
}

// Calls an asynchronous export with a callback and waits for its answer;
// 1000 plus the export's own result when it refused the call.
int32_t Await(const std::function<PXResult(PXCompletionCallback)> &call)
{
    g_awaited.done = OsCreateEvent(true, false, nullptr);
    g_awaited.result = -1;
    PXResult rc = call(Done);
    bool answered = rc == PXR_OK && OsWaitForSingleObject(g_awaited.done, 30000) == OS_WAIT_OBJECT_0;
    OsCloseHandle(g_awaited.done);
    g_awaited.done = nullptr;
    if (rc != PXR_OK) return 1000 + rc;
    return answered ? g_awaited.result : -1;
}

// The "key=value" lines of the proxy's status.
std::map<std::string, std::string> Status(uint16_t port)
{
    std::map<std::string, std::string> values;
    OsSocket s = OsTcpSocket();
    std::string answer;
    const std::string request = "GET http://127.0.0.1/status HTTP/1.1\r\n\r\n";
    if (OsConnect(s, LOOPBACK, port) && OsSend(s, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[4096];
        for (int n; OsWaitReadable(s, 10000) == 1 && (n = OsRecv(s, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
    }
    OsCloseSocket(s);
    size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return values;
    for (size_t pos = body + 4, end; (end = answer.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::string line = answer.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::map<std::string, std::string> SettingsIn(const std::map<std::string, std::string> &status)
{
    std::map<std::string, std::string> settings;
    for (const char *key : {"screen_name", "client_ip", "client_cookie_chars", "parent_ip", "parent_compressed_port",
                            "parent_uncompressed_port", "compression", "ssl_parent_port", "auth_sequence_no"}) {
        auto it = status.find(key);
        settings[key] = it == status.end() ? "<absent>" : it->second;
    }
    return settings;
}

class SessionProxyTest : public test::LibraryTest {
protected:
    uint16_t port = 0;
    void SetUp() override
    {
        test::LibraryTest::SetUp();
        port = test::FreePort();
        ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, test::NewDir("proxy").c_str(), &port));
    }
    void TearDown() override
    {
        Await([](PXCompletionCallback cb) { return PXShutdown(cb); });
        test::LibraryTest::TearDown();
    }
};

// A listening port of the test's own: connects succeed through the backlog.
struct Listener {
    OsSocket socket = OsTcpSocket();
    uint16_t port = test::FreePort();
    Listener()
    {
        if (!OsBind(socket, LOOPBACK, port) || !OsListen(socket, 16)) port = 0;
    }
    ~Listener() { OsCloseSocket(socket); }
};

TEST_F(SessionProxyTest, EverySettingReachesTheRunningProxy)
{
    Listener parent, other;
    ASSERT_NE(0, parent.port);
    ASSERT_NE(0, other.port);
    const uint16_t parentPort = parent.port, otherPort = other.port;

    EXPECT_EQ(PXR_OK, Await([](PXCompletionCallback cb) { return PXSetScreenName(cb, "alice"); }));
    EXPECT_EQ(PXR_OK, Await([](PXCompletionCallback cb) { return PXSetClientIP(cb, "10.0.0.7"); }));
    EXPECT_EQ(PXR_OK, Await([](PXCompletionCallback cb) { return PXProcessAtom(cb, "k=v"); }));
    EXPECT_EQ(PXR_OK, Await([](PXCompletionCallback cb) { return PXSetCompression(cb, 0); }));
    EXPECT_EQ(PXR_OK,
              Await([&](PXCompletionCallback cb) { return PXSetHost(cb, "127.0.0.1", parentPort, parentPort); }));
    std::map<std::string, std::string> status = Status(port);
    EXPECT_EQ("set-host", status["configure_form"]);
    EXPECT_EQ(PXR_OK,
              Await([&](PXCompletionCallback cb) { return PXSetHost(cb, "localhost", otherPort, parentPort); }));
    status = Status(port);
    EXPECT_EQ("standard", status["configure_form"]);
    EXPECT_EQ((std::map<std::string, std::string>{{"screen_name", "alice"},
                                                  {"client_ip", "10.0.0.7"},
                                                  {"client_cookie_chars", "3"},
                                                  {"parent_ip", "127.0.0.1"},
                                                  {"parent_compressed_port", std::to_string(otherPort)},
                                                  {"parent_uncompressed_port", std::to_string(parentPort)},
                                                  {"compression", "0"},
                                                  {"ssl_parent_port", "443"},  // from the command line
                                                  {"auth_sequence_no", "<absent>"}}),
              SettingsIn(status));

    // A parent without an SSL port: the session's 0 is taken.
    const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(PXR_OK, Await([&](PXCompletionCallback cb) {
                  return PXSetSessionProxyInfo(cb, 5, 0x7F000001, parentPort, 0, parentPort, 12, id, 6,
                                               reinterpret_cast<const uint8_t *>("secret"));
              }));
    status = Status(port);
    EXPECT_EQ("5", status["auth_sequence_no"]);
    EXPECT_EQ("0", status["auth_ssl_parent_port"]);
    EXPECT_EQ("24", status["auth_session_id_chars"]);
    EXPECT_EQ("6", status["auth_secret_chars"]);
    EXPECT_EQ(0, test::WorkerNow().authSslParentPort);
    EXPECT_STREQ("secret", test::WorkerNow().authSecret);
}

// What the proxy does not take is undone on our side, and what the exports
// refuse never reaches it.
TEST_F(SessionProxyTest, RefusalsAndUndo)
{
    Listener parent;
    ASSERT_NE(0, parent.port);
    const uint16_t parentPort = parent.port;
    ASSERT_EQ(PXR_OK, Await([](PXCompletionCallback cb) { return PXSetScreenName(cb, "alice"); }));
    ASSERT_EQ(PXR_OK,
              Await([&](PXCompletionCallback cb) { return PXSetHost(cb, "127.0.0.1", parentPort, parentPort); }));
    const std::map<std::string, std::string> before = SettingsIn(Status(port));

    // A parent that cannot be reached: the proxy says so, our own probe
    // agrees, and no parent is left set; the next one is a first set.
    uint16_t closed = test::FreePort();
    EXPECT_EQ(PXR_PARENT_FAILED,
              Await([&](PXCompletionCallback cb) { return PXSetHost(cb, "127.0.0.1", closed, closed); }));
    EXPECT_EQ(nullptr, test::SettingsNow().parentHost);
    EXPECT_EQ(-1, test::SettingsNow().parentCompressedPort);
    EXPECT_EQ(nullptr, test::WorkerNow().parentIp);

    // Texts that would add headers of their own, and a line that would not
    // fit in a request.
    EXPECT_EQ(1000 + PXR_BAD_ARGUMENT,
              Await([](PXCompletionCallback cb) { return PXSetScreenName(cb, "eve\r\nCLIENTIP: 6.6.6.6"); }));
    EXPECT_EQ(1000 + PXR_BAD_ARGUMENT,
              Await([](PXCompletionCallback cb) { return PXProcessAtom(cb, "a\nSCREENNAME: eve"); }));
    EXPECT_EQ(1000 + PXR_BAD_ARGUMENT,
              Await([&](PXCompletionCallback cb) { return PXSetHost(cb, "127.0.0.1\r\nPARENTIP: 6.6.6.6", 1, 2); }));
    const std::string longName(1000, 'n');
    EXPECT_EQ(PXR_NO_MESSAGE, Await([&](PXCompletionCallback cb) { return PXSetScreenName(cb, longName.c_str()); }));
    EXPECT_EQ(nullptr, test::SettingsNow().screenName);
    // A leading zero is read alike nowhere: refused, nothing sent.
    EXPECT_EQ(PXR_HOST_UNRESOLVED,
              Await([&](PXCompletionCallback cb) { return PXSetHost(cb, "127.0.0.01", parentPort, parentPort); }));

    std::map<std::string, std::string> after = Status(port);
    EXPECT_EQ(before, SettingsIn(after));
    EXPECT_EQ("1", after["configures_parent_failed"]);
    EXPECT_EQ("2", after["configures_accepted"]);

    // The next parent is a first set again.
    EXPECT_EQ(PXR_OK,
              Await([&](PXCompletionCallback cb) { return PXSetHost(cb, "127.0.0.1", parentPort, parentPort); }));
    EXPECT_EQ("set-host", Status(port)["configure_form"]);
}

}  // namespace
