// Starting the proxy: the command line, the port search and the startup,
// initialisation and shutdown jobs against our real pxproxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proxy/exit_request.h"
#include "proxy/launch.h"
#include "spine_support.h"
#include "state_support.h"
#include "stats/settings_file.h"
#include "test_support.h"

namespace {

// The command line is built from the state at load plus what a test sets.
class CommandLineTest : public test::StateTest {
protected:
    static std::string Line()
    {
        static char line[PROXY_COMMAND_LINE_SIZE];
        EXPECT_TRUE(BuildProxyCommandLine(line, sizeof line));
        return line;
    }
    static std::string Pid() { return std::to_string(OsGetCurrentProcessId()); }
};

TEST_F(CommandLineTest, EveryElementInOrderWhenPresent)
{
    Worker().controlPort = 40000;
    LockedSettings()->cacheSizeMB = 64;
    Worker().clearCacheOnStart = 1;
    StoreStringSetting(&Worker().parentIp, "1.2.3.4");
    StoreStringSetting(&LockedSettings()->screenName, "bob");
    LockedSettings()->parentCompressedPort = 8080;
    LockedSettings()->parentUncompressedPort = 8081;
    Worker().sslParentPort = 8443;
    StoreStringSetting(&Worker().extraArgument, "extra");
    StoreStringSetting(&LockedSettings()->clientIp, "5.6.7.8");
    StoreStringSetting(&Worker().clientCookie, "cookie");
    Worker().ppFlag = 1;
    LockedSettings()->compression = 0;
    EXPECT_EQ(" -p40000 -S64 -K -P\"1.2.3.4\" -u\"bob\" -d8080 -D8081 -s443 -l8443 -G\"extra\" -A\"5.6.7.8\""
              " -a\"cookie\" -x 1 -c0 -Z  -H" +
                  Pid(),
              Line());
}

TEST_F(CommandLineTest, PresenceRules)
{
    Worker().controlPort = 11523;
    LockedSettings()->cacheSizeMB = 0;
    Worker().clearCacheOnStart = 0;
    LockedSettings()->parentCompressedPort = -1;
    LockedSettings()->parentUncompressedPort = -1;
    Worker().sslParentPort = -1;
    Worker().ppFlag = 0;
    LockedSettings()->compression = 1;
    EXPECT_EQ(" -p11523 -c1 -Z  -H" + Pid(), Line());

    // A set but empty text gives an empty pair of quotes; negative numbers
    // other than -1 are written as they are.
    StoreStringSetting(&Worker().extraArgument, "");
    LockedSettings()->parentCompressedPort = -2;
    Worker().sslParentPort = 443;
    EXPECT_EQ(" -p11523 -d-2 -s443 -l443 -G\"\" -c1 -Z  -H" + Pid(), Line());
}

// Whatever a text holds, it reaches the proxy as exactly its one argument:
// no text can add a switch of its own.
TEST_F(CommandLineTest, HostileTextsStayOneArgumentEach)
{
    const char *hostile[] = {
        "a\" -K -S1 \"",           // closes the quotes and opens new ones
        "ends in a back-slash\\",  // would escape the closing quote
        "\\\" -x 1",               // an escaped quote in front
        "two\\\\\" -Z",            // even back-slashes before a quote
        "tab\tand\nnewline",
        "",
    };
    Worker().controlPort = 1;
    Worker().sslParentPort = -1;
    for (const char *text : hostile) {
        SCOPED_TRACE(text);
        StoreStringSetting(&LockedSettings()->screenName, text);
        StoreStringSetting(&Worker().clientCookie, text);
        StoreStringSetting(&Worker().parentIp, text);
        std::vector<std::string> args = OsSplitCommandLine(Line().c_str());
        std::vector<std::string> expected = {"-p1",
                                             std::string("-P") + text,
                                             std::string("-u") + text,
                                             std::string("-a") + text,
                                             "-c" + std::to_string(LockedSettings()->compression),
                                             "-Z",
                                             "-H" + Pid()};
        EXPECT_EQ(expected, args);
    }
}

TEST_F(CommandLineTest, LongestLineFits)
{
    std::string longText(1023, '"');
    Worker().controlPort = 65535;
    LockedSettings()->cacheSizeMB = -2147483647 - 1;
    Worker().clearCacheOnStart = 1;
    Worker().ppFlag = 1;
    LockedSettings()->parentCompressedPort = -2147483647 - 1;
    LockedSettings()->parentUncompressedPort = -2147483647 - 1;
    Worker().sslParentPort = -2147483647 - 1;
    {
        LockedSettings settings;
        for (StringSetting *s : {&Worker().parentIp, &settings->screenName, &Worker().extraArgument,
                                 &settings->clientIp, &Worker().clientCookie})
            StoreStringSetting(s, longText.c_str());
    }
    std::string line = Line();
    EXPECT_LT(line.size(), static_cast<size_t>(PROXY_COMMAND_LINE_SIZE));
    std::vector<std::string> args = OsSplitCommandLine(line.c_str());
    ASSERT_EQ(17u, args.size());
    EXPECT_EQ("-u" + longText, args[4]);

    // A buffer too small is refused, never overrun.
    char small[64];
    EXPECT_FALSE(BuildProxyCommandLine(small, sizeof small));
    EXPECT_STREQ("", small);
}

// --- the port search -----------------------------------------------------------

OsSocket Occupy(uint16_t port)
{
    OsSocket s = OsTcpSocket();
    if (s != OS_INVALID_SOCKET && OsBind(s, OS_INADDR_ANY, port) && OsListen(s, 1)) return s;
    OsCloseSocket(s);
    return OS_INVALID_SOCKET;
}

TEST(FindFreePort, SkipsBusyPortsAndStopsAtHardErrors)
{
    uint16_t port = test::FreePort();
    ASSERT_NE(0, port);
    OsSocket busy = Occupy(port);
    ASSERT_NE(OS_INVALID_SOCKET, busy);
    int32_t found = FindFreePort(port);
    EXPECT_GT(found, port);
    OsCloseSocket(busy);

    // The first free port is the start port itself.
    EXPECT_EQ(found, FindFreePort(static_cast<uint16_t>(found)));

    // A network that is down ends the search at once.
    OsInjectFault(OS_FAULT_BIND, 0, OS_WSAENETDOWN);
    EXPECT_EQ(-1, FindFreePort(port));
    OsClearFaults();
    // Refused ports (access denied) are skipped like busy ones.
    OsInjectFault(OS_FAULT_BIND, 0, OS_WSAEACCES);
    EXPECT_GT(FindFreePort(static_cast<uint16_t>(found)), found);
    OsClearFaults();
}

TEST(FindFreePort, TopOfTheRange)
{
    std::vector<OsSocket> held;
    int32_t top = FindFreePort(65535);
    if (top == 65535) {
        // Taken by something else meanwhile is fine: then it is busy too.
        held.push_back(Occupy(65535));
    }
    // Everything from 65530 up is busy now (by us or by others): no port.
    for (uint16_t p = 65530; p < 65535; ++p) held.push_back(Occupy(p));
    EXPECT_EQ(-1, FindFreePort(65530));
    for (OsSocket s : held) OsCloseSocket(s);
}

// --- the jobs, with the real proxy ---------------------------------------------

using StartupJobsTest = test::LibraryTest;

OsHandle g_done = nullptr;
int32_t g_result = -1, g_value = -1;
void RAZOVA_CALL DoneCallback(int32_t result, int32_t value)
{
    g_result = result;
    g_value = value;
    OsSetEvent(g_done);
}

bool ShutdownAndWait()
{
    g_done = OsCreateEvent(true, false, nullptr);
    bool ok = PXShutdown(DoneCallback) == PXR_OK && OsWaitForSingleObject(g_done, 30000) == OS_WAIT_OBJECT_0;
    OsCloseHandle(g_done);
    g_done = nullptr;
    return ok;
}

TEST_F(StartupJobsTest, StartFindStopTheRealProxy)
{
    std::string dir = test::NewDir("proxy");
    uint16_t first = test::FreePort();
    uint16_t port = first;
    ASSERT_EQ(PXR_OK, PXStartupSync("first", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
    EXPECT_GE(port, first);
    EXPECT_EQ(port, test::WorkerNow().controlPort);
    uint32_t pid = test::WorkerNow().proxyProcessId;
    ASSERT_NE(0u, pid);
    EXPECT_TRUE(test::WaitForDebugLog("ProcessStartup: Success\n"));
    // It listens by the time the startup has returned.
    OsSocket s = OsTcpSocket();
    EXPECT_TRUE(OsConnect(s, OsParseIPv4("127.0.0.1"), port));
    OsCloseSocket(s);

    // Already running: no second proxy, the texts are still replaced.
    uint16_t again = 0;
    ASSERT_EQ(PXR_OK, PXStartupSync("second", RAZOVA_PXPROXY_PATH, dir.c_str(), &again));
    EXPECT_EQ(port, again);
    EXPECT_EQ(pid, test::WorkerNow().proxyProcessId);
    EXPECT_STREQ("second", test::WorkerNow().extraArgument);

    // The asynchronous form reports the running proxy's port.
    g_done = OsCreateEvent(true, false, nullptr);
    ASSERT_EQ(PXR_OK, PXStartup(DoneCallback, "", RAZOVA_PXPROXY_PATH, dir.c_str(), 0));
    ASSERT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_done, 30000));
    EXPECT_EQ(PXR_OK, g_result);
    EXPECT_EQ(port, g_value);
    OsCloseHandle(g_done);

    // A request the proxy answers and closes first leaves its end of the
    // connection closing on the control port.
    s = OsTcpSocket();
    ASSERT_TRUE(OsConnect(s, OsParseIPv4("127.0.0.1"), port));
    const char status[] = "GET http://127.0.0.1/status HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<int>(sizeof status - 1), OsSend(s, status, sizeof status - 1));
    char answer[4096];
    while (OsWaitReadable(s, 10000) == 1 && OsRecv(s, answer, sizeof answer) > 0) {}
    OsCloseSocket(s);

    OsHandle watch = OsOpenProcess(pid);
    ASSERT_NE(nullptr, watch);
    ASSERT_TRUE(ShutdownAndWait());
    EXPECT_EQ(PXR_OK, g_result);
    EXPECT_EQ(0, g_value);
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(watch, 20000));
    EXPECT_EQ(nullptr, test::WorkerNow().proxyProcess);
    OsCloseHandle(watch);
    // The port is free again for the next start at once.
    EXPECT_EQ(port, FindFreePort(port));
}

TEST_F(StartupJobsTest, MissingExecutableFailsAndKeepsTheClearRequest)
{
    std::string dir = test::NewDir("proxy");
    ASSERT_TRUE(test::OnWorker([] { Worker().clearCacheOnStart = 1; }));
    uint16_t port = test::FreePort();
    uint16_t asked = port;
    EXPECT_EQ(PXR_FAILED, PXStartupSync("", test::JoinPath(dir, "no-such-proxy").c_str(), dir.c_str(), &port));
    EXPECT_EQ(asked, port);  // written only on success
    EXPECT_EQ(1, test::WorkerNow().clearCacheOnStart);
    EXPECT_EQ(nullptr, test::WorkerNow().proxyProcess);
    EXPECT_NE(0, test::WorkerNow().controlPort);
}

// The debug text of a start shows the client cookie by its length alone;
// the proxy's own command line carries it (CommandLineTest).
TEST_F(StartupJobsTest, LoggedCommandLineShowsTheCookieByItsLength)
{
    std::string dir = test::NewDir("proxy");
    ASSERT_TRUE(test::OnWorker([] { StoreStringSetting(&Worker().clientCookie, "session=sekrit"); }));
    test::ClearDebugLog();
    uint16_t port = test::FreePort();
    EXPECT_EQ(PXR_FAILED, PXStartupSync("", test::JoinPath(dir, "no-such-proxy").c_str(), dir.c_str(), &port));
    int starts = 0;
    for (const std::string &text : test::DebugLogTexts()) {
        if (text.rfind("StartPX: command line params:", 0) != 0) continue;
        ++starts;
        EXPECT_NE(std::string::npos, text.find(" -a<14 characters> ")) << text;
        EXPECT_EQ(std::string::npos, text.find("sekrit")) << text;
    }
    EXPECT_EQ(1, starts);
}

// An empty directory is refused by both startup jobs: no proxy starts in
// the host's current directory.
TEST_F(StartupJobsTest, EmptyDirectoryIsRefused)
{
    namespace fs = std::filesystem;
    std::string hostDir = test::NewDir("host");
    fs::path before = fs::current_path();
    fs::current_path(hostDir);
    uint16_t port = test::FreePort();
    uint16_t asked = port;
    EXPECT_EQ(PXR_FAILED, PXStartupSync("", RAZOVA_PXPROXY_PATH, "", &port));
    EXPECT_EQ(asked, port);
    g_done = OsCreateEvent(true, false, nullptr);
    ASSERT_EQ(PXR_OK, PXStartup(DoneCallback, "", RAZOVA_PXPROXY_PATH, "", asked));
    EXPECT_EQ(OS_WAIT_OBJECT_0, OsWaitForSingleObject(g_done, 30000));
    OsCloseHandle(g_done);
    g_done = nullptr;
    fs::current_path(before);
    EXPECT_EQ(PXR_FAILED, g_result);
    EXPECT_EQ(nullptr, test::WorkerNow().proxyProcess);
    EXPECT_EQ(0u, test::WorkerNow().proxyProcessId);
    EXPECT_TRUE(fs::is_empty(hostDir));
}

TEST_F(StartupJobsTest, NoFreePortLeavesTheCallersVariable)
{
    std::vector<OsSocket> held;
    for (uint32_t p = 65533; p <= 65535; ++p) held.push_back(Occupy(static_cast<uint16_t>(p)));
    uint16_t port = 65533;
    std::string dir = test::NewDir("proxy");
    EXPECT_EQ(PXR_NO_PORT, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
    EXPECT_EQ(65533, port);
    EXPECT_EQ(0, test::WorkerNow().controlPort);
    for (OsSocket s : held) OsCloseSocket(s);
}

void WriteSettingsFile(const std::string &dir, int32_t cacheSizeMB)
{
    StatsRecord record;
    FillDefaultRecord(&record);
    record.cacheSizeMB = cacheSizeMB;
    OsHandle f = OpenSettingsFile(test::JoinPath(dir, "zuvkelda.bin").c_str());
    ASSERT_NE(nullptr, f);
    bool written = WriteStatsRecord(f, &record);
    OsCloseHandle(f);
    ASSERT_TRUE(written) << "record not written";
}

TEST_F(StartupJobsTest, InitSyncDecidesTheCacheSize)
{
    // A 300 MB cache file wins over the settings file.
    std::string withCache = test::NewDir("with-cache");
    WriteSettingsFile(withCache, 200);
    OsHandle f = OsCreateFile(test::JoinPath(withCache, "cache.db").c_str(), OS_GENERIC_WRITE, 0, OS_CREATE_ALWAYS, 0);
    ASSERT_NE(nullptr, f);
    ASSERT_TRUE(OsSetFilePointer(f, 300ull * 1048576 - 1));
    uint32_t written = 0;
    ASSERT_TRUE(OsWriteFile(f, "", 1, &written));
    OsCloseHandle(f);
    EXPECT_EQ(PXR_OK, PXInitSync("x", "exe", withCache.c_str()));
    EXPECT_EQ(300, LockedSettings()->cacheSizeMB);
    EXPECT_STREQ(withCache.c_str(), test::WorkerNow().proxyDirectory);
    EXPECT_EQ(nullptr, test::WorkerNow().proxyProcess);

    // No cache file while a size is in memory: the size becomes 0.
    std::string withSettings = test::NewDir("with-settings");
    WriteSettingsFile(withSettings, 200);
    EXPECT_EQ(PXR_OK, PXInitSync("x", "exe", withSettings.c_str()));
    EXPECT_EQ(0, LockedSettings()->cacheSizeMB);

    // No cache file and no size in memory: the settings file's size.
    EXPECT_EQ(PXR_OK, PXInitSync("x", "exe", withSettings.c_str()));
    EXPECT_EQ(200, LockedSettings()->cacheSizeMB);
}

// A stored size the host could not have set counts as none: the startup
// computes a size as without a settings file, and the proxy's cache file
// keeps to it.
TEST_F(StartupJobsTest, StoredCacheSizeOutOfRangeIsNotUsed)
{
    std::string dir = test::NewDir("proxy");
    WriteSettingsFile(dir, 2000000);
    uint16_t port = test::FreePort();
    ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
    int32_t size = LockedSettings()->cacheSizeMB;
    EXPECT_GE(size, 64);
    EXPECT_LE(size, 1024);
    ASSERT_TRUE(ShutdownAndWait());
    uint64_t bytes = 0;
    ASSERT_TRUE(OsFindFile(test::JoinPath(dir, "cache.db").c_str(), &bytes));
    EXPECT_LE(bytes, static_cast<uint64_t>(size) << 20);

    // The initialisation job leaves the size unknown.
    std::string other = test::NewDir("other");
    WriteSettingsFile(other, 2000000);
    LockedSettings()->cacheSizeMB = 0;
    EXPECT_EQ(PXR_OK, PXInitSync("", "exe", other.c_str()));
    EXPECT_EQ(0, LockedSettings()->cacheSizeMB);
}

TEST_F(StartupJobsTest, ShutdownWithoutAProxy)
{
    ASSERT_TRUE(ShutdownAndWait());
    EXPECT_EQ(PXR_OK, g_result);
    EXPECT_EQ(0, g_value);
}

// Needs the default control port: serialised with every other test that
// does (see CMakeLists.txt).
TEST_F(StartupJobsTest, DefaultPort11523)
{
    if (FindFreePort(DEFAULT_CONTROL_PORT) != DEFAULT_CONTROL_PORT) GTEST_SKIP() << "11523 is in use on this machine";
    std::string dir = test::NewDir("proxy");
    uint16_t port = 0;
    ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
    EXPECT_EQ(DEFAULT_CONTROL_PORT, port);
    EXPECT_TRUE(ShutdownAndWait());
}

}  // namespace
