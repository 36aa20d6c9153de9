// The session settings jobs, run through their handlers against a scripted
// stand-in for the proxy's control port (and for the parent proxy), and the
// helpers they use: resolution, the parent probe, the credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "callback_record.h"
#include "control/messages.h"
#include "control/session_jobs.h"
#include "control/transport.h"
#include "control_peer.h"
#include "jobs/job.h"
#include "jobs/worker.h"
#include "proxy_support.h"
#include "state_support.h"
#include "stats/settings_file.h"
#include "test_support.h"

namespace {

using test::g_record;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

const std::string ACCEPTED = "HTTP/1.0 200 OK\r\nX-CONFIGURE: 1\r\n\r\n";
const std::string REJECTED = "HTTP/1.0 200 OK\r\nX-CONFIGURE: 0\r\n\r\n";
const std::string PARENT_FAILED = "HTTP/1.0 200 OK\r\nX-CONFIGURE: 2\r\n\r\n";
const char GET_LINE[] = "GET http://127.0.0.1/configure HTTP/1.1\r\n";
std::string SetHostLine() { return std::string("HEAD http://") + probeHostName + " HTTP/1.1\r\n"; }
bool StartsWith(const std::string &text, const std::string &start) { return text.compare(0, start.size(), start) == 0; }

class SessionJobsTest : public test::StateTest {
protected:
    ScriptedPeer proxy{ScriptedPeer::ANSWER, ACCEPTED};
    std::string dir;

    void SetUp() override
    {
        test::StateTest::SetUp();
        ASSERT_NE(0, proxy.Port());
        dir = test::NewDir("proxy");
        WorkerState &w = Worker();
        w.controlPort = proxy.Port();
        // The scripted proxy listens in this process: it stands in for the
        // proxy's process too, so that the owner check passes on its own terms.
        w.proxyProcessId = OsGetCurrentProcessId();
        // Any handle stands in for the running proxy's process.
        w.proxyProcess = OsCreateEvent(true, false, nullptr);
        StoreStringSetting(&w.proxyDirectory, dir.c_str());
        test::DumpTimer() = OsCreateWaitableTimer();
    }
    void TearDown() override
    {
        OsClearFaults();
        g_parentProbeWaitMs = 150000;
        OsCloseHandle(test::DumpTimer());
        test::DumpTimer() = nullptr;
        test::StateTest::TearDown();
    }

    static void NoProxy()
    {
        OsCloseHandle(Worker().proxyProcess);
        Worker().proxyProcess = nullptr;
    }

    // Runs the job through its handler in the dispatch table; the result
    // it called back.
    static int32_t Run(Job *job)
    {
        g_record = {};
        job->callback = test::RecordCallback;
        DispatchEntryOf(static_cast<int32_t>(job->type))->handler(job);
        EXPECT_EQ(1, g_record.calls);
        EXPECT_EQ(0, g_record.value);
        return g_record.result;
    }
    static Job *Text(JobType type, const std::string &text)
    {
        Job *job = AllocateJob(type);
        CopyText1023(job->payload.text.text, text.c_str());
        return job;
    }
    static Job *Host(JobType type, const char *host, uint16_t compressed, uint16_t uncompressed)
    {
        Job *job = AllocateJob(type);
        CopyText1023(job->payload.setHost.host, host);
        job->payload.setHost.compressedPort = compressed;
        job->payload.setHost.uncompressedPort = uncompressed;
        return job;
    }
    static Job *Compression(uint16_t value)
    {
        Job *job = AllocateJob(JobType::PXSETCOMPRESSION);
        job->payload.compression.compression = value;
        return job;
    }
    static Job *Session(uint32_t address, const char *id, const char *secret)
    {
        Job *job = AllocateJob(JobType::PXSetSessionProxyInfo);
        SessionPayload &p = job->payload.session;
        p = {9, address, 81, 0, 80, 3, {}, 6, {}};
        CopyText1023(p.sessionId, id);
        CopyText1023(p.secret, secret);
        return job;
    }
    std::string LastRequest()
    {
        std::vector<std::string> r = proxy.Requests();
        return r.empty() ? "<none>" : r.back();
    }
    static bool NoParent()
    {
        ComparedSettings s = test::SettingsNow();
        return !s.parentHost && !Worker().parentIp && s.parentCompressedPort == -1 && s.parentUncompressedPort == -1 &&
               Worker().sslParentPort == -1;
    }
};

// Without a proxy every job fails and changes nothing, unless the value is
// already stored: that test comes first.
TEST_F(SessionJobsTest, UnchangedFirstThenNotRunning)
{
    NoProxy();
    {
        LockedSettings s;
        StoreStringSetting(&s->parentHost, "127.0.0.1");
        s->parentCompressedPort = 8080;
        s->parentUncompressedPort = 8081;
        StoreStringSetting(&s->clientIp, "10.0.0.7");
        s->compression = 1;
    }
    StoreStringSetting(&Worker().clientCookie, "k=v");
    struct Case {
        const char *what;
        Job *job;
        ResultCode expected;
    } cases[] = {
        {"host unchanged", Host(JobType::PXSETHOST, "127.0.0.1", 8080, 8081), PXR_OK},
        {"no firewall unchanged", Host(JobType::PXSETHOSTNOFIREWALL, "127.0.0.1", 8080, 8081), PXR_OK},
        {"compression unchanged", Compression(1), PXR_OK},
        {"client ip unchanged", Text(JobType::PXSETCLIENTIP, "10.0.0.7"), PXR_OK},
        {"cookie unchanged", Text(JobType::PXProcessAtom, "k=v"), PXR_OK},
        {"another uncompressed port", Host(JobType::PXSETHOST, "127.0.0.1", 8080, 8082), PXR_NOT_RUNNING},
        {"another host", Host(JobType::PXSETHOSTNOFIREWALL, "127.0.0.2", 8080, 8081), PXR_NOT_RUNNING},
        {"compression", Compression(0), PXR_NOT_RUNNING},
        {"client ip", Text(JobType::PXSETCLIENTIP, "10.0.0.8"), PXR_NOT_RUNNING},
        {"cookie", Text(JobType::PXProcessAtom, "k=w"), PXR_NOT_RUNNING},
        {"screen name", Text(JobType::PXSETSCREENNAME, "bob"), PXR_NOT_RUNNING},
        {"session", Session(0x0A000001, "i", "s"), PXR_NOT_RUNNING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Run(c.job));
    }
    ComparedSettings s = test::SettingsNow();
    EXPECT_STREQ("127.0.0.1", s.parentHost);
    EXPECT_EQ(8081, s.parentUncompressedPort);
    EXPECT_STREQ("10.0.0.7", s.clientIp);
    EXPECT_EQ(1, s.compression);
    EXPECT_EQ(nullptr, s.screenName);
    EXPECT_STREQ("k=v", Worker().clientCookie);
    EXPECT_EQ(0, Worker().authSequenceNo);
    EXPECT_EQ(0, proxy.Connections());
}

TEST_F(SessionJobsTest, ScreenNameKeptAndSettingsLoadedWhenAccepted)
{
    // The counts in memory are newer than the file's: the load after an
    // accepted name must not bring back the older ones.
    ASSERT_EQ(PXR_OK, LoadSettingsFromFile());
    Worker().restartCount = 3;
    Worker().heartbeatFailureCount = 2;
    EXPECT_EQ(PXR_OK, Run(Text(JobType::PXSETSCREENNAME, "bob")));
    EXPECT_STREQ("bob", test::SettingsNow().screenName);
    EXPECT_EQ(std::string(GET_LINE) + "X-CONFIGURE: 1\r\nSCREENNAME: bob\r\nCOMPRESSION: 1\r\n\r\n", LastRequest());
    EXPECT_EQ(3, Worker().restartCount);
    EXPECT_EQ(2, Worker().heartbeatFailureCount);

    // No unchanged test of its own: the same name is sent again.
    EXPECT_EQ(PXR_OK, Run(Text(JobType::PXSETSCREENNAME, "bob")));
    EXPECT_EQ(2, proxy.Connections());

    // Accepted but the load fails: the host hears of the load, the name stays.
    ReleaseStringSetting(&Worker().proxyDirectory);
    EXPECT_EQ(PXR_FAILED, Run(Text(JobType::PXSETSCREENNAME, "carol")));
    EXPECT_STREQ("carol", test::SettingsNow().screenName);

    // Refused: released, not put back to "carol".
    proxy.Script(ScriptedPeer::ANSWER, REJECTED);
    EXPECT_EQ(PXR_REJECTED, Run(Text(JobType::PXSETSCREENNAME, "dave")));
    EXPECT_EQ(nullptr, test::SettingsNow().screenName);
}

// Accepted, but the counts cannot be saved, or the settings cannot be
// loaded: the host hears PXR_FAILED, the name stays, and the counts in
// memory stay the newer ones rather than coming back from the file. The
// save and the load share one open and one read of the file: a fault in a
// second one is never reached.
TEST_F(SessionJobsTest, ScreenNameWhoseCountsCannotBeSavedOrLoadedAnswersFailed)
{
    ASSERT_EQ(PXR_OK, LoadSettingsFromFile());
    std::string fresh;
    ASSERT_TRUE(test::ReadFileBytes(test::JoinPath(dir, SETTINGS_FILE_NAME), &fresh));
    const struct {
        const char *what;
        OsFaultPoint fault;
        uint32_t skip;
        ResultCode expected;
    } cases[] = {
        {"the open", OS_FAULT_CREATE_FILE, 0, PXR_FAILED},        {"the read", OS_FAULT_READ_FILE, 0, PXR_FAILED},
        {"the save's write", OS_FAULT_WRITE_FILE, 0, PXR_FAILED}, {"a second open", OS_FAULT_CREATE_FILE, 1, PXR_OK},
        {"a second read", OS_FAULT_READ_FILE, 1, PXR_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Worker().restartCount = 3;
        Worker().heartbeatFailureCount = 2;
        const std::string name = std::string("bob ") + c.what;
        OsInjectFault(c.fault, c.skip, OS_ERROR_GEN_FAILURE);
        EXPECT_EQ(c.expected, Run(Text(JobType::PXSETSCREENNAME, name)));
        OsClearFaults();
        EXPECT_STREQ(name.c_str(), test::SettingsNow().screenName);
        EXPECT_EQ(3, Worker().restartCount);
        EXPECT_EQ(2, Worker().heartbeatFailureCount);
        // Saved or not, the file holds a whole record.
        std::string bytes;
        ASSERT_TRUE(test::ReadFileBytes(test::JoinPath(dir, SETTINGS_FILE_NAME), &bytes));
        StatsRecord record{};
        ASSERT_TRUE(DecodeStatsRecord(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &record));
        EXPECT_TRUE(bytes == fresh || (record.restartCount == 3 && record.heartbeatFailureCount == 2));
        if (c.expected == PXR_OK) {
            EXPECT_TRUE(record.restartCount == 3 && record.heartbeatFailureCount == 2);
        }
        ASSERT_TRUE(test::WriteFileBytes(test::JoinPath(dir, SETTINGS_FILE_NAME), fresh));
    }
}

// A value whose line does not fit is not sent at all, and it is undone as
// any refused value is.
TEST_F(SessionJobsTest, ValueThatDoesNotFitIsUndoneWithoutSending)
{
    const std::string big(1000, 'x');
    EXPECT_EQ(PXR_NO_MESSAGE, Run(Text(JobType::PXSETSCREENNAME, big)));
    EXPECT_EQ(nullptr, test::SettingsNow().screenName);
    EXPECT_EQ(PXR_NO_MESSAGE, Run(Text(JobType::PXProcessAtom, big)));
    EXPECT_EQ(nullptr, Worker().clientCookie);
    EXPECT_EQ(PXR_NO_MESSAGE, Run(Session(0x7F000001, big.c_str(), "s")));
    EXPECT_STREQ("", Worker().authSessionId);
    EXPECT_EQ(0, proxy.Connections());
}

TEST_F(SessionJobsTest, SingleValuesAndTheirUndo)
{
    // Compression: accepted changes it; refused leaves 0 whatever it was.
    EXPECT_EQ(PXR_OK, Run(Compression(0)));
    EXPECT_EQ(0, test::SettingsNow().compression);
    EXPECT_NE(std::string::npos, LastRequest().find("\r\nCOMPRESSION: 0\r\n\r\n"));
    proxy.Script(ScriptedPeer::ANSWER, REJECTED);
    EXPECT_EQ(PXR_REJECTED, Run(Compression(1)));
    EXPECT_EQ(0, test::SettingsNow().compression);
    LockedSettings()->compression = 1;
    EXPECT_EQ(PXR_REJECTED, Run(Compression(0)));
    EXPECT_EQ(0, test::SettingsNow().compression);

    // Client address and cookie: kept when accepted, unset when refused.
    proxy.Script(ScriptedPeer::ANSWER, ACCEPTED);
    EXPECT_EQ(PXR_OK, Run(Text(JobType::PXSETCLIENTIP, "10.0.0.7")));
    EXPECT_EQ(PXR_OK, Run(Text(JobType::PXProcessAtom, "k=v")));
    EXPECT_NE(std::string::npos, LastRequest().find("\r\nCLIENTIP: 10.0.0.7\r\nZUV_CLIENT_COOKIE: k=v\r\n"));
    proxy.Script(ScriptedPeer::CLOSE);
    EXPECT_EQ(PXR_BAD_RESPONSE, Run(Text(JobType::PXSETCLIENTIP, "10.0.0.8")));
    EXPECT_EQ(nullptr, test::SettingsNow().clientIp);
    EXPECT_EQ(PXR_BAD_RESPONSE, Run(Text(JobType::PXProcessAtom, "k=w")));
    EXPECT_EQ(nullptr, Worker().clientCookie);
}

TEST_F(SessionJobsTest, FirstSetHostSendsTheSetHostRequestAndTheNextTheStandardOne)
{
    EXPECT_EQ(PXR_OK, Run(Host(JobType::PXSETHOST, "127.0.0.1", 8080, 8081)));
    EXPECT_EQ(SetHostLine() +
                  "User-Agent: ZUVSetHost\r\nX-CONFIGURE: 1\r\nPARENTIP: 127.0.0.1"
                  "\r\nPARENTCOMPRESSEDPORT: 8080\r\nPARENTUNCOMPRESSEDPORT: 8081\r\nCOMPRESSION: 1\r\n\r\n",
              LastRequest());
    ComparedSettings s = test::SettingsNow();
    EXPECT_STREQ("127.0.0.1", s.parentHost);
    EXPECT_STREQ("127.0.0.1", Worker().parentIp);
    EXPECT_EQ(8080, s.parentCompressedPort);
    EXPECT_EQ(8081, s.parentUncompressedPort);

    // A name is kept as given; the proxy gets its address.
    EXPECT_EQ(PXR_OK, Run(Host(JobType::PXSETHOST, "localhost", 65535, 8081)));
    EXPECT_TRUE(StartsWith(LastRequest(), GET_LINE));
    EXPECT_NE(std::string::npos, LastRequest().find("\r\nPARENTIP: 127.0.0.1\r\nPARENTCOMPRESSEDPORT: 65535\r\n"));
    EXPECT_STREQ("localhost", test::SettingsNow().parentHost);

    // Refused: no parent at all, so the next job is a first set again.
    proxy.Script(ScriptedPeer::ANSWER, REJECTED);
    Worker().sslParentPort = 443;
    EXPECT_EQ(PXR_REJECTED, Run(Host(JobType::PXSETHOST, "127.0.0.2", 1, 2)));
    EXPECT_TRUE(NoParent());
    proxy.Script(ScriptedPeer::ANSWER, ACCEPTED);
    EXPECT_EQ(PXR_OK, Run(Host(JobType::PXSETHOST, "127.0.0.2", 1, 2)));
    EXPECT_TRUE(StartsWith(LastRequest(), SetHostLine()));

    // The other set-host job always sends the standard request.
    {
        LockedSettings s;
        ReleaseStringSetting(&s->parentHost);
    }
    EXPECT_EQ(PXR_OK, Run(Host(JobType::PXSETHOSTNOFIREWALL, "127.0.0.3", 1, 2)));
    EXPECT_TRUE(StartsWith(LastRequest(), GET_LINE));
}

TEST_F(SessionJobsTest, HostThatCannotBeResolvedChangesNothing)
{
    const int before = proxy.Connections();
    for (const char *host : {"300.1.1.1", "010.1.1.1", "255.255.255.2550"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(PXR_HOST_UNRESOLVED, Run(Host(JobType::PXSETHOST, host, 1, 2)));
    }
    // A name with no address (the resolver told so by the fault).
    OsInjectFault(OS_FAULT_RESOLVE_HOST, 0, 11004);
    EXPECT_EQ(PXR_HOST_UNRESOLVED, Run(Host(JobType::PXSETHOSTNOFIREWALL, "localhost", 1, 2)));
    EXPECT_EQ(before, proxy.Connections());
    EXPECT_EQ(nullptr, test::SettingsNow().parentHost);
    EXPECT_EQ(nullptr, Worker().parentIp);
    EXPECT_EQ(-1, test::SettingsNow().parentCompressedPort);
}

// "Parent failed": the first job asks the parent itself, and the host gets
// what that probe found; the other job passes the answer on as it is.
TEST_F(SessionJobsTest, ParentFailedIsCheckedWithTheParentItself)
{
    proxy.Script(ScriptedPeer::ANSWER, PARENT_FAILED);
    ScriptedPeer parent(ScriptedPeer::ANSWER, "HTTP/1.0 200 OK\r\n\r\n");
    test::ClosedPort closed;
    ASSERT_NE(0, parent.Port());
    ASSERT_NE(0, closed.port);
    g_parentProbeWaitMs = 300;

    EXPECT_EQ(PXR_PARENT_FAILED, Run(Host(JobType::PXSETHOST, "127.0.0.1", parent.Port(), 2)));
    EXPECT_EQ(1, parent.Connections());
    EXPECT_TRUE(NoParent());
    EXPECT_EQ(PXR_PARENT_FAILED, Run(Host(JobType::PXSETHOST, "127.0.0.1", closed.port, 2)));
    parent.Script(ScriptedPeer::SILENT);
    EXPECT_EQ(PXR_TIMEOUT, Run(Host(JobType::PXSETHOST, "127.0.0.1", parent.Port(), 2)));
    EXPECT_TRUE(NoParent());
    // The request to the proxy and its answer go through; the probe's send fails.
    OsInjectFault(OS_FAULT_SEND, 2, OS_WSAECONNRESET);
    EXPECT_EQ(PXR_SOCKET, Run(Host(JobType::PXSETHOST, "127.0.0.1", parent.Port(), 2)));

    // Three probes reached the parent. A probe now would wait out the
    // silent parent and time out.
    ASSERT_TRUE(test::Eventually([&] { return parent.Connections() == 3; }));
    EXPECT_EQ(PXR_PARENT_FAILED, Run(Host(JobType::PXSETHOSTNOFIREWALL, "127.0.0.1", parent.Port(), 2)));
    EXPECT_EQ(3, parent.Connections());
    EXPECT_TRUE(NoParent());
}

TEST_F(SessionJobsTest, SessionValuesStoredOrCredentialsCleared)
{
    Worker().ppFlag = 0;
    EXPECT_EQ(PXR_OK, Run(Session(0x0A000001, "a-long-session-id", "secret")));
    const WorkerState &w = Worker();
    EXPECT_EQ(9, w.authSequenceNo);
    EXPECT_EQ(OsHostToNet32(0x0A000001), w.parentAddress);
    EXPECT_STREQ("10.0.0.1", w.parentIp);
    EXPECT_STREQ("10.0.0.1", test::SettingsNow().parentHost);
    EXPECT_EQ(81, test::SettingsNow().parentUncompressedPort);
    EXPECT_EQ(80, test::SettingsNow().parentCompressedPort);
    EXPECT_EQ(0, w.sslParentPort);
    EXPECT_EQ(std::string(GET_LINE) +
                  "X-CONFIGURE: 1\r\nAUTHSEQUENCENO: 9\r\nPARENTIP: 10.0.0.1\r\nPARENTUNCOMPRESSEDPORT: 81"
                  "\r\nAUTHSSLPARENTPORT: 0\r\nPARENTCOMPRESSEDPORT: 80\r\nAUTHSESSIONIDLEN: 3"
                  "\r\nAUTHSESSIONID: a-long-session-id\r\nAUTHSECRETLEN: 6\r\nAUTHSECRET: secret\r\n\r\n",
              LastRequest());

    // A shorter id replaces the stored one whole.
    EXPECT_EQ(PXR_OK, Run(Session(0xC0A80102, "id", "s2")));
    EXPECT_STREQ("id", w.authSessionId);
    EXPECT_STREQ("192.168.1.2", w.parentIp);

    // Refused: the credentials go, the parent values stay.
    proxy.Script(ScriptedPeer::ANSWER, REJECTED);
    EXPECT_EQ(PXR_REJECTED, Run(Session(0x7F000001, "id3", "s3")));
    EXPECT_EQ(0, w.authSequenceNo);
    EXPECT_EQ(0u, w.parentAddress);
    EXPECT_EQ(0, w.sessionParentUncompressedPort);
    EXPECT_EQ(0, w.sessionParentCompressedPort);
    EXPECT_EQ(0, w.authSslParentPort);
    EXPECT_EQ(0, w.authSessionIdLen);
    EXPECT_EQ(0, w.authSecretLen);
    EXPECT_EQ(std::string(sizeof w.authSessionId, '\0'), std::string(w.authSessionId, sizeof w.authSessionId));
    EXPECT_EQ(std::string(sizeof w.authSecret, '\0'), std::string(w.authSecret, sizeof w.authSecret));
    EXPECT_STREQ("127.0.0.1", w.parentIp);
    EXPECT_STREQ("127.0.0.1", test::SettingsNow().parentHost);
    EXPECT_EQ(80, test::SettingsNow().parentCompressedPort);
}

// --- helpers --------------------------------------------------------------

TEST(ResolveHost, DottedTextsAsWrittenAndNamesThroughTheResolver)
{
    struct Case {
        const char *host;
        const char *expected;  // null: no result
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"255.255.255.2550", nullptr},  // only the whole text is the broadcast address
        {"300.1.1.1", nullptr},
        // Leading zeros: octal to one reader, decimal to another, so refused.
        {"010.1.1.1", nullptr},
        {"10.1.1.01", nullptr},
        {"1..1.1", nullptr},
        {"localhost", "127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        char *resolved = ResolveHost(c.host);
        EXPECT_EQ(c.expected ? c.expected : "<none>", std::string(resolved ? resolved : "<none>"));
        ReleaseMessageText(resolved);
    }

    // Two full stops make a name: it goes to the resolver, which here
    // reports a name with no address.
    OsInjectFault(OS_FAULT_RESOLVE_HOST, 0, 11004);
    EXPECT_EQ(nullptr, ResolveHost("10.1.1"));
    char *after = ResolveHost("localhost");  // the fault was taken by the name above
    EXPECT_STREQ("127.0.0.1", after);
    ReleaseMessageText(after);
    OsClearFaults();
}

TEST(IsDottedQuad, DigitsAndExactlyThreeFullStops)
{
    for (const char *yes : {"1.2.3.4", "999.999.999.999", "...", "010.1.1.1"}) EXPECT_TRUE(IsDottedQuad(yes)) << yes;
    for (const char *no : {"", "1.2.3", "1.2.3.4.5", "1.2.3.a", " 1.2.3.4", "1,2.3.4"})
        EXPECT_FALSE(IsDottedQuad(no)) << no;
}

class ParentProbeTest : public test::StateTest {
protected:
    void TearDown() override
    {
        OsClearFaults();
        g_parentProbeWaitMs = 150000;
        test::StateTest::TearDown();
    }
    static void Aim(uint16_t port)
    {
        StoreStringSetting(&Worker().parentIp, "127.0.0.1");
        LockedSettings()->parentCompressedPort = port;
    }
};

TEST_F(ParentProbeTest, AnyAnswerWithinOneDeadline)
{
    ScriptedPeer parent(ScriptedPeer::ANSWER, "HTTP/1.0 403 Forbidden\r\n\r\n");
    ASSERT_NE(0, parent.Port());
    Aim(parent.Port());
    g_parentProbeWaitMs = 2000;
    EXPECT_EQ(PXR_OK, ProbeParentDirect());
    ASSERT_EQ(1u, parent.Requests().size());
    EXPECT_EQ(std::string("HEAD http://") + probeHostName + " HTTP/1.1 \r\n\r\n", parent.Requests()[0]);

    struct Case {
        const char *what;
        ScriptedPeer::Mode mode;
        std::string answer;
        size_t split;
        uint32_t pauseMs;
        ResultCode expected;
    } cases[] = {
        {"closes without a word", ScriptedPeer::CLOSE, "", 0, 0, PXR_OK},
        // 1023 bytes end it although the parent neither closes nor ends its head.
        {"a full buffer without a blank line", ScriptedPeer::FIRST_PIECE, std::string(1100, 'a'), 1100, 0, PXR_OK},
        {"a byte at a time, done in time", ScriptedPeer::TRICKLE, "HTTP/1.0 200 OK\r\n\r\n", 0, 5, PXR_OK},
        {"never answers", ScriptedPeer::SILENT, "", 0, 0, PXR_TIMEOUT},
        // Each byte comes well within the deadline, the whole answer never.
        {"a byte at a time, never done", ScriptedPeer::TRICKLE, std::string(400, 'b'), 0, 20, PXR_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        parent.Script(c.mode, c.answer, c.split, c.pauseMs);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(c.expected, ProbeParentDirect());
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
    }
}

TEST_F(ParentProbeTest, NoParentOrNoConnection)
{
    LockedSettings()->parentCompressedPort = 8080;
    EXPECT_EQ(PXR_FAILED, ProbeParentDirect());  // no parent address
    Aim(8080);
    LockedSettings()->parentCompressedPort = -1;
    EXPECT_EQ(PXR_FAILED, ProbeParentDirect());  // no parent port

    test::ClosedPort closed;
    ASSERT_NE(0, closed.port);
    Aim(closed.port);
    EXPECT_EQ(PXR_PARENT_FAILED, ProbeParentDirect());

    ScriptedPeer parent(ScriptedPeer::ANSWER, "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_NE(0, parent.Port());
    Aim(parent.Port());
    OsInjectFault(OS_FAULT_TCP_SOCKET, 0, OS_WSAENETDOWN);
    EXPECT_EQ(PXR_SOCKET, ProbeParentDirect());
    OsInjectFault(OS_FAULT_SEND, 0, OS_WSAECONNRESET);
    EXPECT_EQ(PXR_SOCKET, ProbeParentDirect());
    // Only the low 16 bits of the port are the port.
    LockedSettings()->parentCompressedPort = 0x10000 + parent.Port();
    EXPECT_EQ(PXR_OK, ProbeParentDirect());
}

// A parent whose accept queue is full takes no connection: the connect
// itself is part of the one deadline, not a wait before it.
TEST_F(ParentProbeTest, ConnectToAFullAcceptQueueEndsWithTheDeadline)
{
    test::StuckParent parent;
    if (parent.port == 0) GTEST_SKIP() << "the accept queue did not fill";
    Aim(parent.port);
    g_parentProbeWaitMs = 1000;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(PXR_PARENT_FAILED, ProbeParentDirect());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
}

using CredentialsTest = test::StateTest;

TEST_F(CredentialsTest, ClearingZeroesTheSessionAndWipesTheTexts)
{
    WorkerState &w = Worker();
    w.authSequenceNo = w.sessionParentUncompressedPort = w.authSslParentPort = w.sessionParentCompressedPort = 5;
    w.authSessionIdLen = w.authSecretLen = 5;
    w.parentAddress = 5;
    std::memset(w.authSessionId, 'i', sizeof w.authSessionId - 1);
    std::memset(w.authSecret, 's', sizeof w.authSecret - 1);
    w.sslParentPort = 8443;
    ClearSessionCredentials();
    EXPECT_EQ(0, w.authSequenceNo + w.sessionParentUncompressedPort + w.authSslParentPort +
                     w.sessionParentCompressedPort + w.authSessionIdLen + w.authSecretLen);
    EXPECT_EQ(0u, w.parentAddress);
    EXPECT_EQ(std::string(sizeof w.authSecret, '\0'), std::string(w.authSecret, sizeof w.authSecret));
    EXPECT_STREQ("", w.authSessionId);
    EXPECT_EQ(8443, w.sslParentPort);
}

}  // namespace
