// The configure and heartbeat messages: the exact requests, the judging of
// answers, and the exchanges against a scripted peer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "control/messages.h"
#include "control/transport.h"
#include "control_peer.h"
#include "descriptors.h"
#include "state_support.h"
#include "test_support.h"

namespace {

using test::ScriptedPeer;

std::mutex g_logLock;
std::vector<std::string> g_log;
void Capture(const char *text)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.emplace_back(text);
}
std::vector<std::string> Logged()
{
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log;
}

class MessagesTest : public test::StateTest {
protected:
    void SetUp() override
    {
        test::StateTest::SetUp();
        g_log.clear();
        SetDebugLogHook(Capture);
        // The scripted peer listens in this process: it stands in for the
        // proxy's process too, so that the owner check passes on its own terms.
        Worker().proxyProcessId = OsGetCurrentProcessId();
    }
    void TearDown() override
    {
        SetDebugLogHook(nullptr);
        OsClearFaults();
        test::StateTest::TearDown();
    }

    static void SetEveryStandardField()
    {
        {
            LockedSettings s;
            StoreStringSetting(&s->screenName, "bob");
            StoreStringSetting(&s->clientIp, "10.0.0.7");
            s->parentCompressedPort = 8080;
            s->parentUncompressedPort = 8081;
            s->compression = 1;
        }
        StoreStringSetting(&Worker().parentIp, "192.0.2.1");
        StoreStringSetting(&Worker().clientCookie, "k=v");
    }

    static void SetSession(const char *id, const char *secret)
    {
        WorkerState &w = Worker();
        w.authSequenceNo = 7;
        StoreStringSetting(&w.parentIp, "10.0.0.1");
        w.sessionParentUncompressedPort = 81;
        w.authSslParentPort = 443;
        w.sessionParentCompressedPort = 80;
        w.authSessionIdLen = 12;
        CopyText1023(w.authSessionId, id);
        w.authSecretLen = 16;
        CopyText1023(w.authSecret, secret);
    }

    // The request a builder gives, or "<none>".
    static std::string Built(char *request)
    {
        std::string text = request ? request : "<none>";
        ReleaseMessageText(request);
        return text;
    }
};

const std::string GET_LINE = "GET http://127.0.0.1/configure HTTP/1.1\r\n";
std::string SetHostStart()
{
    return std::string("HEAD http://") + probeHostName + " HTTP/1.1\r\nUser-Agent: ZUVSetHost\r\n";
}
const std::string ACCEPTED = "HTTP/1.0 200 OK\r\nX-CONFIGURE: 1\r\nX-PP: 0\r\nConnection: close\r\n\r\n";
const std::string ALIVE = "HTTP/1.0 200 OK\r\nX-HEARTBEAT: 1\r\nConnection: close\r\n\r\n";

TEST_F(MessagesTest, RequestsCarryEveryValueInOrder)
{
    SetEveryStandardField();
    const std::string lines = "\r\nSCREENNAME: bob\r\nCLIENTIP: 10.0.0.7\r\nPARENTIP: 192.0.2.1"
                              "\r\nPARENTCOMPRESSEDPORT: 8080\r\nPARENTUNCOMPRESSEDPORT: 8081";
    EXPECT_EQ(GET_LINE + "X-CONFIGURE: 1" + lines + "\r\nZUV_CLIENT_COOKIE: k=v\r\nCOMPRESSION: 1\r\n\r\n",
              Built(BuildStandardRequest()));
    // The set-host request never carries the cookie.
    EXPECT_EQ(SetHostStart() + "X-CONFIGURE: 1" + lines + "\r\nCOMPRESSION: 1\r\n\r\n", Built(BuildSetHostRequest()));

    SetSession("00010A7F80ABCDEFFF102030", "DEADBEEF00010203040506070809FACE");
    EXPECT_EQ(GET_LINE + "X-CONFIGURE: 1\r\nAUTHSEQUENCENO: 7\r\nPARENTIP: 10.0.0.1\r\nPARENTUNCOMPRESSEDPORT: 81"
                         "\r\nAUTHSSLPARENTPORT: 443\r\nPARENTCOMPRESSEDPORT: 80\r\nAUTHSESSIONIDLEN: 12"
                         "\r\nAUTHSESSIONID: 00010A7F80ABCDEFFF102030\r\nAUTHSECRETLEN: 16"
                         "\r\nAUTHSECRET: DEADBEEF00010203040506070809FACE\r\n\r\n",
              Built(BuildSessionRequest()));
}

TEST_F(MessagesTest, RequestsWithNothingSetOrEmptyTexts)
{
    LockedSettings()->compression = 0;
    EXPECT_EQ(GET_LINE + "X-CONFIGURE: 1\r\nCOMPRESSION: 0\r\n\r\n", Built(BuildStandardRequest()));
    EXPECT_EQ(SetHostStart() + "X-CONFIGURE: 1\r\nCOMPRESSION: 0\r\n\r\n", Built(BuildSetHostRequest()));

    // Set but empty is present, with nothing after the colon and space;
    // other negative ports than -1 are values like any other.
    {
        LockedSettings s;
        StoreStringSetting(&s->screenName, "");
        s->parentUncompressedPort = -2;
    }
    StoreStringSetting(&Worker().clientCookie, "");
    EXPECT_EQ(GET_LINE + "X-CONFIGURE: 1\r\nSCREENNAME: \r\nPARENTUNCOMPRESSEDPORT: -2\r\nZUV_CLIENT_COOKIE: "
                         "\r\nCOMPRESSION: 0\r\n\r\n",
              Built(BuildStandardRequest()));

    // The session request always has its nine lines.
    StoreStringSetting(&Worker().parentIp, "0.0.0.0");
    EXPECT_EQ(GET_LINE + "X-CONFIGURE: 1\r\nAUTHSEQUENCENO: 0\r\nPARENTIP: 0.0.0.0\r\nPARENTUNCOMPRESSEDPORT: 0"
                         "\r\nAUTHSSLPARENTPORT: 0\r\nPARENTCOMPRESSEDPORT: 0\r\nAUTHSESSIONIDLEN: 0\r\nAUTHSESSIONID: "
                         "\r\nAUTHSECRETLEN: 0\r\nAUTHSECRET: \r\n\r\n",
              Built(BuildSessionRequest()));
}

// A request is whole or not at all: a line that does not fit gives no
// request, not a request without it.
TEST_F(MessagesTest, LineThatDoesNotFitGivesNoRequest)
{
    // With a screen name and compression 1 the request is 89 characters
    // plus the name: 934 fill the 1023 exactly.
    StoreStringSetting(&LockedSettings()->screenName, std::string(934, 'n').c_str());
    std::string built = Built(BuildStandardRequest());
    EXPECT_EQ(1023u, built.size());
    EXPECT_EQ("\r\nCOMPRESSION: 1\r\n\r\n", built.substr(built.size() - 20));
    StoreStringSetting(&LockedSettings()->screenName, std::string(935, 'n').c_str());
    EXPECT_EQ("<none>", Built(BuildStandardRequest()));
    StoreStringSetting(&LockedSettings()->screenName, std::string(1023, 'n').c_str());
    EXPECT_EQ("<none>", Built(BuildSetHostRequest()));

    // A long cookie stops the standard request only; the set-host one has
    // no cookie line.
    StoreStringSetting(&LockedSettings()->screenName, "bob");
    StoreStringSetting(&Worker().clientCookie, std::string(1000, 'c').c_str());
    EXPECT_EQ("<none>", Built(BuildStandardRequest()));
    EXPECT_EQ(SetHostStart() + "X-CONFIGURE: 1\r\nSCREENNAME: bob\r\nCOMPRESSION: 1\r\n\r\n",
              Built(BuildSetHostRequest()));

    SetSession(std::string(1023, 'i').c_str(), "s");
    EXPECT_EQ("<none>", Built(BuildSessionRequest()));

    // A header line is cut to 1023 characters.
    char *line = FormatTextLine("SCREENNAME", std::string(2000, 'x').c_str());
    EXPECT_EQ("SCREENNAME: " + std::string(1011, 'x'), line);
    ReleaseMessageText(line);
}

using AnswerTest = test::StateTest;

TEST_F(AnswerTest, ConfigureAnswerJudgedAsTheProxyMeantIt)
{
    struct Case {
        const char *what;
        std::string text;
        int32_t expected;
        int32_t ppFlagAfter;  // from 1
    } cases[] = {
        {"accepted", "HTTP/1.1 200 OK\r\nX-CONFIGURE: 1\r\n\r\n", 0, 1},
        {"status 404", "HTTP/1.0 404 Not Found\r\nX-CONFIGURE: 1\r\n\r\n", -24, 1},
        {"status beginning with 200", "HTTP/1.1 2001 Odd\r\nX-CONFIGURE: 1\r\n\r\n", 0, 1},
        {"line ends before the status", "HTTP/1.1\r\n\t 200\r\nX-CONFIGURE: 1\r\n\r\n", 0, 1},
        {"rejected, no blank line", "HTTP/1.1 200 OK\r\nX-CONFIGURE: 0", -23, 1},
        {"parent failed, no blank line", "HTTP/1.1 200 OK\r\nX-CONFIGURE: 2", -26, 1},
        {"other value accepted", "HTTP/1.1 200 OK\r\nX-CONFIGURE:yes\r\n\r\n", 0, 1},
        {"value of white space only", "HTTP/1.1 200 OK\r\nX-CONFIGURE: \t\r\n\r\n", -24, 1},
        {"cut before the blank line", "HTTP/1.1 200 OK\r\nX-CONFIGURE: 1\r\n", -24, 1},
        {"no X-CONFIGURE", "HTTP/1.1 200 OK\r\n\r\n", -24, 1},
        {"names are case-sensitive", "HTTP/1.1 200 OK\r\nx-configure: 1\r\n\r\n", -24, 1},
        {"not HTTP/", "http/1.1 200 OK\r\nX-CONFIGURE: 1\r\n\r\n", -24, 1},
        {"nothing after HTTP/", "HTTP/", -24, 1},
        {"name inside another value", "HTTP/1.1 200 OK\r\nX-Note: X-CONFIGURE: 0\r\nX-CONFIGURE: 1\r\n\r\n", -23, 1},
        {"X-PP 0, accepted", "HTTP/1.1 200 OK\r\nX-PP:\t0\r\nX-CONFIGURE: 1\r\n\r\n", 0, 0},
        {"X-PP 0, rejected", "HTTP/1.1 200 OK\r\nX-CONFIGURE: 0\r\nX-PP: 0\r\n", -23, 0},
        {"X-PP 0, bad", "HTTP/1.1 200 OK\r\nX-PP: 0\r\n\r\n", -24, 0},
        {"X-PP 0, not 200", "HTTP/1.1 500 Oops\r\nX-PP: 0\r\nX-CONFIGURE: 1\r\n\r\n", -24, 1},
        {"X-PP 1", "HTTP/1.1 200 OK\r\nX-PP: 1\r\nX-CONFIGURE: 1\r\n\r\n", 0, 1},
        {"X-PP before the status is not searched", "HTTP/X-PP:0 200 OK\r\nX-CONFIGURE: 1\r\n\r\n", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Worker().ppFlag = 1;
        EXPECT_EQ(c.expected, ParseConfigureResponse(c.text.c_str(), static_cast<int32_t>(c.text.size())));
        EXPECT_EQ(c.ppFlagAfter, Worker().ppFlag);
    }
    // Nothing received is a bad answer whatever the buffer holds.
    EXPECT_EQ(-24, ParseConfigureResponse(cases[0].text.c_str(), 0));
}

TEST(HeartbeatAnswer, AliveOnlyWithStatusHeaderAndBlankLine)
{
    struct Case {
        const char *what;
        std::string text;
        int32_t expected;
    } cases[] = {
        {"alive", ALIVE, 0},
        {"value not examined", "HTTP/1.0 200 OK\r\nX-HEARTBEAT: no\r\n\r\n", 0},
        {"cut before the blank line", "HTTP/1.0 200 OK\r\nX-HEARTBEAT: 1\r\n", -1},
        {"blank line before the header only", "HTTP/1.0 200 OK\r\n\r\nX-HEARTBEAT", -1},
        {"status 503", "HTTP/1.0 503 Busy\r\nX-HEARTBEAT: 1\r\n\r\n", -1},
        {"case-sensitive", "HTTP/1.0 200 OK\r\nx-heartbeat: 1\r\n\r\n", -1},
        {"not HTTP/", "HTTX/1.0 200 OK\r\nX-HEARTBEAT: 1\r\n\r\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, ParseHeartbeatResponse(c.text.c_str(), static_cast<int32_t>(c.text.size())));
    }
    EXPECT_EQ(-1, ParseHeartbeatResponse(ALIVE.c_str(), 0));
}

TEST_F(MessagesTest, ConfigureExchangeSendsTheRequestOfItsKind)
{
    ScriptedPeer peer(ScriptedPeer::ANSWER, ACCEPTED);
    ASSERT_NE(0, peer.Port());
    Worker().controlPort = peer.Port();
    Worker().ppFlag = 1;
    SetEveryStandardField();
    SetSession("id-text", "secret-text");

    struct Case {
        int32_t kind;
        std::string expected;
    } cases[] = {
        {CFG_STANDARD, Built(BuildStandardRequest())},
        {CFG_SESSION, Built(BuildSessionRequest())},
        {CFG_SET_HOST, Built(BuildSetHostRequest())},
        {7, Built(BuildStandardRequest())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        g_log.clear();
        EXPECT_EQ(PXR_OK, SendConfigureMessage(c.kind));
        ASSERT_FALSE(peer.Requests().empty());
        EXPECT_EQ(c.expected, peer.Requests().back());
        std::vector<std::string> log = Logged();
        ASSERT_EQ(2u, log.size());
        EXPECT_EQ("SendConfigureMessage: Response = " + ACCEPTED, log[1]);
        // The debug text shows the credentials and the cookie by their
        // length alone; the request carries them.
        std::string masked = c.expected;
        for (const std::string secret :
             {"\r\nZUV_CLIENT_COOKIE: k=v\r\n", "\r\nAUTHSESSIONID: id-text\r\n", "\r\nAUTHSECRET: secret-text\r\n"}) {
            size_t at = masked.find(secret);
            if (at == std::string::npos) continue;
            size_t value = secret.find(": ") + 2, length = secret.size() - 2 - value;
            masked.replace(at + value, length, "<" + std::to_string(length) + " characters>");
        }
        EXPECT_EQ("SendConfigureMessage: Request = " + masked, log[0]);
        for (const char *secret : {"k=v", "id-text", "secret-text"}) EXPECT_EQ(std::string::npos, log[0].find(secret));
    }
    EXPECT_EQ(0, Worker().ppFlag);
}

// Every outcome of an exchange, with its code, and no descriptor left
// behind by any of them.
TEST_F(MessagesTest, ConfigureAndHeartbeatOutcomes)
{
    ScriptedPeer peer(ScriptedPeer::ANSWER, ACCEPTED);
    ASSERT_NE(0, peer.Port());
    test::ClosedPort closed;
    ASSERT_NE(0, closed.port);
    Worker().responseTimeoutSeconds = 1;
    const std::string padded = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(1000, 'p') + "\r\nX-CONFIGURE: 1\r\n\r\n";
    const std::string paddedAlive =
        "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(1000, 'p') + "\r\nX-HEARTBEAT: 1\r\n\r\n";

    struct Case {
        const char *what;
        ScriptedPeer::Mode mode;
        std::string answer;
        int32_t port;  // 0: the peer's
        OsFaultPoint fault;
        ResultCode configure;
        int32_t heartbeat;
    } cases[] = {
        // First, while the peer is idle: a fault strikes the process's next
        // call of its kind, and only the peer's receive of the request may
        // come before the exchange's own.
        {"receive fails", ScriptedPeer::ANSWER, ALIVE, 0, OS_FAULT_RECV, PXR_BAD_RESPONSE, -1},
        // One text that either kind of request takes as a good answer.
        {"accepted / alive", ScriptedPeer::ANSWER, ACCEPTED + ALIVE, 0, OS_FAULT_COUNT, PXR_OK, 0},
        {"rejected", ScriptedPeer::ANSWER, "HTTP/1.0 200 OK\r\nX-CONFIGURE: 0\r\n\r\n", 0, OS_FAULT_COUNT, PXR_REJECTED,
         -1},
        {"parent failed", ScriptedPeer::ANSWER, "HTTP/1.0 200 OK\r\nX-CONFIGURE: 2\r\n\r\n", 0, OS_FAULT_COUNT,
         PXR_PARENT_FAILED, -1},
        {"closed without answering", ScriptedPeer::CLOSE, "", 0, OS_FAULT_COUNT, PXR_BAD_RESPONSE, -1},
        {"no answer in time", ScriptedPeer::SILENT, "", 0, OS_FAULT_COUNT, PXR_TIMEOUT, -1},
        {"what matters lies beyond the capacity", ScriptedPeer::ANSWER, padded, 0, OS_FAULT_COUNT, PXR_BAD_RESPONSE,
         -1},
        {"nobody listening", ScriptedPeer::ANSWER, ALIVE, closed.port, OS_FAULT_COUNT, PXR_SOCKET, -1},
        {"no control port", ScriptedPeer::ANSWER, ALIVE, -1, OS_FAULT_COUNT, PXR_SOCKET, -1},
        // A peer that sends nothing, so that its own send, however late,
        // cannot take the fault meant for the exchange.
        {"socket fails", ScriptedPeer::CLOSE, "", 0, OS_FAULT_TCP_SOCKET, PXR_SOCKET, -1},
        {"connect fails", ScriptedPeer::CLOSE, "", 0, OS_FAULT_CONNECT, PXR_SOCKET, -1},
        {"send fails", ScriptedPeer::CLOSE, "", 0, OS_FAULT_SEND, PXR_SOCKET, -1},
    };
    const int before = test::OpenDescriptors();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Worker().controlPort = c.port == 0 ? peer.Port() : c.port == -1 ? 0 : c.port;
        peer.Script(c.mode, c.answer);
        const uint32_t skip = c.fault == OS_FAULT_RECV ? 1 : 0;
        if (c.fault != OS_FAULT_COUNT) OsInjectFault(c.fault, skip, OS_WSAECONNRESET);
        EXPECT_EQ(c.configure, SendConfigureMessage(CFG_STANDARD));
        if (c.fault != OS_FAULT_COUNT) OsInjectFault(c.fault, skip, OS_WSAECONNRESET);
        g_log.clear();
        EXPECT_EQ(c.heartbeat, SendHeartbeat());
        EXPECT_TRUE(Logged().empty()) << "the heartbeat logs nothing";
        OsClearFaults();
        // The test thread plays the worker, which keeps its owner checks'
        // socket until it ends: given back here as the worker's end does.
        OsForgetListenerMemo(&Worker().controlPortOwner);
        if (before >= 0) {
            EXPECT_TRUE(test::Eventually([&] { return test::OpenDescriptors() == before; }));
        }
    }
    // The heartbeat judges its first 1023 bytes only.
    Worker().controlPort = peer.Port();
    peer.Script(ScriptedPeer::ANSWER, paddedAlive);
    EXPECT_EQ(-1, SendHeartbeat());
    peer.Script(ScriptedPeer::ANSWER, ALIVE);
    EXPECT_EQ(0, SendHeartbeat());
    EXPECT_EQ("GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n", peer.Requests().back());

    // A request that cannot be built sends nothing at all.
    const int connections = peer.Connections();
    StoreStringSetting(&LockedSettings()->screenName, std::string(1000, 'n').c_str());
    EXPECT_EQ(PXR_NO_MESSAGE, SendConfigureMessage(CFG_STANDARD));
    EXPECT_EQ(connections, peer.Connections());
}

}  // namespace
