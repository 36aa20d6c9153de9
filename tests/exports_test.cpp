// The exports: argument checks in their order, immediate answers, payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "callback_record.h"
#include "spine_support.h"
#include "test_support.h"

namespace {

using test::g_record;
using test::RecordCallback;

// Exports that take a monitor or statistics callback refuse a null one with PXR_BAD_CALLBACK, so
// the table below hands them real functions of the right signature. They do nothing, because no
// test here looks at what they would be given.
void RAZOVA_CALL MonitorSink(int32_t, int32_t) {}
void RAZOVA_CALL StatsSink(int32_t, const char *, int32_t) {}

// Targets for the exports that answer through a pointer. They are globals because the lambdas in
// the static table below capture nothing and may run long after any local has gone.
int32_t g_i32 = 0;
uint32_t g_u32 = 0;
uint16_t g_u16 = 0;
char *g_buffer = nullptr;

// One call of each of the 25 exports with harmless arguments.
const std::vector<std::pair<const char *, std::function<PXResult()>>> &AllExports()
{
    // Built at the first call and kept for the life of the process, so the returned reference
    // stays valid. An export added to the library is covered by the test below only once it has a
    // row here.
    static const std::vector<std::pair<const char *, std::function<PXResult()>>> calls = {
        {"PXStartup", [] { return PXStartup(RecordCallback, "", "x", "d", 0); }},
        {"PXStartupSync", [] { return PXStartupSync("", "x", "d", &g_u16); }},
        {"PXInitSync", [] { return PXInitSync("", "x", "d"); }},
        {"PXSetScreenName", [] { return PXSetScreenName(RecordCallback, "n"); }},
        {"PXSetHost", [] { return PXSetHost(RecordCallback, "h", 1, 2); }},
        {"PXSetCompression", [] { return PXSetCompression(RecordCallback, 0); }},
        {"PXShutdown", [] { return PXShutdown(RecordCallback); }},
        {"PXClearCache", [] { return PXClearCache(RecordCallback); }},
        {"PXGetCacheSizeSync", [] { return PXGetCacheSizeSync(&g_i32); }},
        {"PXSetCacheSize", [] { return PXSetCacheSize(RecordCallback, "d", 64); }},
        {"PXConfigureStats", [] { return PXConfigureStats(RecordCallback, 1, 2); }},
        {"PXSetStatDumpFreq", [] { return PXSetStatDumpFreq(RecordCallback, 5); }},
        {"PXGetStatDumpFreqSync", [] { return PXGetStatDumpFreqSync(&g_i32); }},
        {"PXGetStatsBufferSync", [] { return PXGetStatsBufferSync(&g_buffer, &g_i32); }},
        {"PXGetPeriodicStatsUpdate", [] { return PXGetPeriodicStatsUpdate(RecordCallback, StatsSink, 1, 2); }},
        {"PXMonitorConfig", [] { return PXMonitorConfig(RecordCallback, 0, 0, 0, 0, 0); }},
        {"PXMonitorStart", [] { return PXMonitorStart(RecordCallback, MonitorSink); }},
        {"PXMonitorShutdown", [] { return PXMonitorShutdown(RecordCallback); }},
        {"PXGetMaxCacheSizeSync", [] { return PXGetMaxCacheSizeSync("d", &g_i32); }},
        {"PXConfigureStatCollectionType", [] { return PXConfigureStatCollectionType(RecordCallback, 1); }},
        {"PXSetClientIP", [] { return PXSetClientIP(RecordCallback, "1.2.3.4"); }},
        {"PXSetHostNoFirewall", [] { return PXSetHostNoFirewall(RecordCallback, "h", 1, 2); }},
        {"PXSetSessionProxyInfo",
         [] { return PXSetSessionProxyInfo(RecordCallback, 1, 0, 0, 0, 0, 0, nullptr, 0, nullptr); }},
        {"PXGetDefaultCacheSizeSync", [] { return PXGetDefaultCacheSizeSync("d", &g_u32); }},
        {"PXProcessAtom", [] { return PXProcessAtom(RecordCallback, "c"); }},
    };
    return calls;
}

// Uses plain TEST rather than the fixture, since the library must not be initialized here. The
// state check has to precede the arguments' own checks in each export.
TEST(Exports, EveryExportAnswersNotInitializedFirst)
{
    // A precondition, not the thing tested: if the library were up, the calls below would really
    // start, change and shut things down with their dummy arguments, so the test stops here
    // instead.
    ASSERT_EQ(PXR_NOT_INITIALIZED, PXIsInitialized());
    g_record = {};
    for (const auto &[name, call] : AllExports()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PXR_NOT_INITIALIZED, call());
    }
    // The refusal travels by the return value alone. The record was cleared before the loop, so
    // this one count covers every row.
    EXPECT_EQ(0, g_record.calls);
}

// The cases below expect results other than PXR_NOT_INITIALIZED, so they need the library up and
// take this fixture; the tests that must do without it use plain TEST.
class ExportsTest : public test::LibraryTest {};

// The checks in their order: the first failing one decides, nothing is
// queued and no callback is called.
TEST_F(ExportsTest, ArgumentChecksInOrder)
{
    // Valid targets for rows where another argument is the wrong one. If two arguments were bad at
    // once, the result would not show which check had refused the call.
    int32_t i = 0;
    uint32_t u = 0;
    uint16_t port = 0;
    char *buffer = nullptr;
    struct Case {
        const char *what;
        std::function<PXResult()> call;
        PXResult expected;
    };
    // The set-host rows fix the order: an empty host or a zero port together with a null callback
    // gives PXR_BAD_ARGUMENT, and only with host and ports in order does the null callback give
    // PXR_BAD_CALLBACK. The row after that passes the address of a stack variable, which is not
    // null but is not code either.
    const Case cases[] = {
        {"startup, null text", [] { return PXStartup(RecordCallback, nullptr, "x", "d", 0); }, PXR_FAILED},
        {"startup sync, null dir", [&] { return PXStartupSync("", "x", nullptr, &port); }, PXR_FAILED},
        {"startup sync, null port", [] { return PXStartupSync("", "x", "d", nullptr); }, PXR_FAILED},
        {"init sync, null exe", [] { return PXInitSync("", nullptr, "d"); }, PXR_FAILED},
        {"screen name empty", [] { return PXSetScreenName(RecordCallback, ""); }, PXR_FAILED},
        {"screen name null", [] { return PXSetScreenName(RecordCallback, nullptr); }, PXR_FAILED},
        {"set host, empty host before null callback", [] { return PXSetHost(nullptr, "", 1, 2); }, PXR_BAD_ARGUMENT},
        {"set host, compressed 0", [] { return PXSetHost(nullptr, "h", 0, 2); }, PXR_BAD_ARGUMENT},
        {"set host, uncompressed 0", [] { return PXSetHost(nullptr, "h", 1, 0); }, PXR_BAD_ARGUMENT},
        {"set host, null callback", [] { return PXSetHost(nullptr, "h", 1, 2); }, PXR_BAD_CALLBACK},
        {"set host, callback not code",
         [&] { return PXSetHost(reinterpret_cast<PXCompletionCallback>(&i), "h", 1, 2); }, PXR_BAD_CALLBACK},
        {"no firewall, null host", [] { return PXSetHostNoFirewall(nullptr, nullptr, 1, 2); }, PXR_BAD_ARGUMENT},
        {"compression 2", [] { return PXSetCompression(RecordCallback, 2); }, PXR_BAD_ARGUMENT},
        {"client ip empty", [] { return PXSetClientIP(RecordCallback, ""); }, PXR_BAD_ARGUMENT},
        {"cache size sync, null", [] { return PXGetCacheSizeSync(nullptr); }, PXR_FAILED},
        {"dump freq sync, null", [] { return PXGetStatDumpFreqSync(nullptr); }, PXR_FAILED},
        {"max cache, null dir", [&] { return PXGetMaxCacheSizeSync(nullptr, &i); }, PXR_FAILED},
        {"max cache, null answer", [] { return PXGetMaxCacheSizeSync("d", nullptr); }, PXR_FAILED},
        {"default cache, null dir", [&] { return PXGetDefaultCacheSizeSync(nullptr, &u); }, PXR_FAILED},
        {"default cache, null answer", [] { return PXGetDefaultCacheSizeSync("d", nullptr); }, PXR_FAILED},
        {"set cache size, null dir", [] { return PXSetCacheSize(RecordCallback, nullptr, 64); }, PXR_FAILED},
        {"collection type 2", [] { return PXConfigureStatCollectionType(RecordCallback, 2); }, PXR_BAD_ARGUMENT},
        {"stats kind 3", [] { return PXConfigureStats(RecordCallback, 3, 0); }, PXR_BAD_ARGUMENT},
        {"dump freq 0", [] { return PXSetStatDumpFreq(RecordCallback, 0); }, PXR_BAD_FREQUENCY},
        {"dump freq 1441", [] { return PXSetStatDumpFreq(RecordCallback, 1441); }, PXR_BAD_FREQUENCY},
        {"stats buffer, null length", [&] { return PXGetStatsBufferSync(&buffer, nullptr); }, PXR_FAILED},
        {"stats buffer, null buffer", [&] { return PXGetStatsBufferSync(nullptr, &i); }, PXR_FAILED},
        {"periodic stats, null callback", [] { return PXGetPeriodicStatsUpdate(RecordCallback, nullptr, 1, 2); },
         PXR_BAD_CALLBACK},
        {"monitor config, limit -2", [] { return PXMonitorConfig(RecordCallback, 0, 0, 0, -2, 0); }, PXR_BAD_ARGUMENT},
        {"monitor start, null callback", [] { return PXMonitorStart(RecordCallback, nullptr); }, PXR_BAD_CALLBACK},
        {"atom, null cookie", [] { return PXProcessAtom(RecordCallback, nullptr); }, PXR_BAD_ARGUMENT},
    };
    // With the worker held, a job queued by mistake stays in the queue and is counted below,
    // instead of being taken before the test can see it.
    test::HoldWorker();
    g_record = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.call());
    }
    EXPECT_EQ(0, g_record.calls);
    EXPECT_EQ(0, test::QueuedJobs());
    // The refused call with a null length had a good buffer pointer. It must not hand out a buffer
    // there, since a caller that is told PXR_FAILED for a bad argument would not expect to own
    // one.
    EXPECT_EQ(nullptr, buffer);

    // Values at the edges that pass the checks are queued.
    EXPECT_EQ(PXR_OK, PXSetStatDumpFreq(nullptr, 1440));
    // The lowest limit accepted: -1 passes where -2 was refused above. In the same way 1440 passes
    // and 1441 does not.
    EXPECT_EQ(PXR_OK, PXMonitorConfig(nullptr, 0, 0, 0, -1, 0));
    // Only a null cookie is refused, an empty one is a value; the screen name and the client
    // address refuse both or the empty text above. A null completion callback is no obstacle to
    // queueing.
    EXPECT_EQ(PXR_OK, PXProcessAtom(nullptr, ""));
    EXPECT_EQ(3, test::QueuedJobs());
}

// Values already in force are answered on the caller's thread before the
// export returns, and nothing is queued.
TEST_F(ExportsTest, ImmediateAnswers)
{
    // The values are written straight into the settings, so they are in force without any job
    // having run. Each LockedSettings() temporary ends with its own statement, so none is alive
    // when an export is called further down.
    ASSERT_TRUE(StoreStringSetting(&LockedSettings()->screenName, "alice"));
    ASSERT_TRUE(StoreStringSetting(&LockedSettings()->parentHost, "127.0.0.9"));
    ASSERT_TRUE(StoreStringSetting(&LockedSettings()->clientIp, "10.0.0.7"));
    LockedSettings()->parentCompressedPort = 8000;
    LockedSettings()->parentUncompressedPort = 8001;
    LockedSettings()->cacheSizeMB = 77;
    LockedSettings()->statFlags1 = 6;
    LockedSettings()->statFlags2 = 16;
    struct Case {
        const char *what;
        std::function<PXResult()> call;
        int32_t value;
    };
    // Compression 1, collection type 0 and a dump frequency of 30 are not set above: those rows
    // rely on the values already in force when the test starts. Kind 1 is compared with statFlags1
    // (6) and kind 2 with statFlags2 (16), so mixing up the two kinds would queue a job.
    const Case cases[] = {
        {"screen name", [] { return PXSetScreenName(RecordCallback, "alice"); }, 0},
        {"set host", [] { return PXSetHost(RecordCallback, "127.0.0.9", 8000, 8001); }, 0},
        {"no firewall", [] { return PXSetHostNoFirewall(RecordCallback, "127.0.0.9", 8000, 8001); }, 0},
        {"compression", [] { return PXSetCompression(RecordCallback, 1); }, 0},
        {"client ip", [] { return PXSetClientIP(RecordCallback, "10.0.0.7"); }, 0},
        {"cache size passes the size", [] { return PXSetCacheSize(RecordCallback, "d", 77); }, 77},
        {"collection type", [] { return PXConfigureStatCollectionType(RecordCallback, 0); }, 0},
        {"stats kind 1", [] { return PXConfigureStats(RecordCallback, 1, 6); }, 0},
        {"stats kind 2", [] { return PXConfigureStats(RecordCallback, 2, 16); }, 0},
        {"dump freq", [] { return PXSetStatDumpFreq(RecordCallback, 30); }, 0},
    };
    test::HoldWorker();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so that the count of 1, the value and the thread below belong to
        // this call and not to the one before.
        g_record = {};
        EXPECT_EQ(PXR_OK, c.call());
        EXPECT_EQ(1, g_record.calls);
        EXPECT_EQ(PXR_OK, g_record.result);
        EXPECT_EQ(c.value, g_record.value);
        EXPECT_EQ(std::this_thread::get_id(), g_record.thread);
    }
    // Without a callback the answer is just PXR_OK.
    EXPECT_EQ(PXR_OK, PXSetHostNoFirewall(nullptr, "127.0.0.9", 8000, 8001));
    EXPECT_EQ(0, test::QueuedJobs());

    // A different value is queued; the answer compares with the value in
    // force, not with what queued jobs carry.
    EXPECT_EQ(PXR_OK, PXSetScreenName(RecordCallback, "ALICE"));
    // One differing port is enough to queue the job, though the host and the other port match.
    EXPECT_EQ(PXR_OK, PXSetHost(RecordCallback, "127.0.0.9", 8000, 8002));
    g_record = {};
    EXPECT_EQ(PXR_OK, PXSetCompression(RecordCallback, 0));
    EXPECT_EQ(0, g_record.calls);
    // The job carrying 0 is still waiting, so 1 is still the value in force and is answered at
    // once, with one callback and no job.
    EXPECT_EQ(PXR_OK, PXSetCompression(RecordCallback, 1));
    EXPECT_EQ(1, g_record.calls);
    // The name, the host and compression 0 make three; the call with compression 1 added none.
    EXPECT_EQ(3, test::QueuedJobs());

    // Values left in force would turn a later call with the same arguments into an immediate
    // answer where a queued job is expected.
    ReleaseStringSetting(&LockedSettings()->parentHost);
    ReleaseStringSetting(&LockedSettings()->clientIp);
    LockedSettings()->parentCompressedPort = -1;
    LockedSettings()->parentUncompressedPort = -1;
    LockedSettings()->cacheSizeMB = 0;
    LockedSettings()->statFlags1 = 0;
    LockedSettings()->statFlags2 = 0;
}

TEST_F(ExportsTest, PayloadsCarryTextsCutAndCredentialsConverted)
{
    // The payloads are read through pointers into the queue, so the worker must not take the jobs
    // while the test looks at them.
    test::HoldWorker();
    std::string longName(2000, 'n');
    ASSERT_EQ(PXR_OK, PXSetScreenName(nullptr, longName.c_str()));
    // The bytes are picked for the conversion's edges: a leading zero byte that must not end the
    // text, 0x01 and 0x0A that need a padding zero digit, and values from 0x80 up that would go
    // wrong if widened as signed.
    const uint8_t id[12] = {0x00, 0x01, 0x0A, 0x7F, 0x80, 0xAB, 0xCD, 0xEF, 0xFF, 0x10, 0x20, 0x30};
    const uint8_t secret[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFA, 0xCE};
    // The address and the three ports all differ, so two arguments swapped on the way into the
    // payload would show below.
    ASSERT_EQ(PXR_OK, PXSetSessionProxyInfo(nullptr, 7, 0x0A000001, 81, 443, 80, 12, id, 16, secret));
    // The array has no terminator, so only the length 5 may bound the copy. At this length the
    // bytes are taken as text, not turned into digits.
    const uint8_t shortId[5] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_EQ(PXR_OK, PXSetSessionProxyInfo(nullptr, 8, 0, 0, 0, 0, 5, shortId, 0, nullptr));
    ASSERT_EQ(3, test::QueuedJobs());

    // The oldest job is at the head and next leads to later ones, so the three payloads are found
    // in the order of the calls.
    Job *name = test::QueueHead();
    EXPECT_EQ(JobType::PXSETSCREENNAME, name->type);
    // A text that is too long is cut and not refused: of 2000 characters 1023 remain.
    EXPECT_EQ(std::string(1023, 'n'), name->payload.text.text);

    const SessionPayload &p = name->next->payload.session;
    EXPECT_EQ(7, p.sequenceNo);
    EXPECT_EQ(0x0A000001u, p.parentAddress);
    EXPECT_EQ(81, p.uncompressedPort);
    EXPECT_EQ(443, p.sslPort);
    EXPECT_EQ(80, p.compressedPort);
    // The length stays that of the raw bytes, 12, while the text next to it has 24 digits, two for
    // each byte.
    EXPECT_EQ(12, p.sessionIdLen);
    EXPECT_STREQ("00010A7F80ABCDEFFF102030", p.sessionId);
    EXPECT_EQ(16, p.secretLen);
    EXPECT_STREQ("DEADBEEF00010203040506070809FACE", p.secret);

    const SessionPayload &q = name->next->next->payload.session;
    EXPECT_EQ(5, q.sessionIdLen);
    EXPECT_STREQ("abcde", q.sessionId);
    // A secret of length 0 may come with a null pointer, and gives an empty text.
    EXPECT_EQ(0, q.secretLen);
    EXPECT_STREQ("", q.secret);
}

TEST(Exports, CredentialConversionEdges)
{
    char out[1024];
    std::string big(2000, 'x');
    // 2000 is not the 12 that selects hexadecimal, so the bytes are copied as text and cut to
    // 1023, which with the terminator fills out exactly.
    ConvertCredential(reinterpret_cast<const uint8_t *>(big.data()), 2000, 12, out);
    EXPECT_EQ(std::string(1023, 'x'), out);
    // A negative length gives an empty text; taken as an unsigned size it would become a huge
    // copy.
    ConvertCredential(reinterpret_cast<const uint8_t *>("abc"), -1, 12, out);
    EXPECT_STREQ("", out);
    // The length is the one that selects hexadecimal, so the null source has to be noticed before
    // any byte is converted.
    ConvertCredential(nullptr, 12, 12, out);
    EXPECT_STREQ("", out);
}

// A line break in a text that travels in a request header would end its
// line and add headers of the text's own: refused before anything is queued.
TEST_F(ExportsTest, LineBreaksInHeaderTextsAreRefused)
{
    // Serves three rows with different lengths: 5 as an id and 3 as a secret both take in the line
    // break, while 1 covers just the 'a'.
    const uint8_t rawId[5] = {'a', '\r', '\n', 'X', ':'};
    // At 12 bytes the id becomes digits, starting "0D0A", so the line break in it never reaches
    // the header as such.
    const uint8_t hexId[12] = {'\r', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // sent as hexadecimal digits
    struct Case {
        const char *what;
        std::function<PXResult()> call;
        PXResult expected;
    } cases[] = {
        {"screen name", [] { return PXSetScreenName(RecordCallback, "eve\r\nCLIENTIP: 6.6.6.6"); }, PXR_BAD_ARGUMENT},
        {"screen name, LF alone", [] { return PXSetScreenName(RecordCallback, "eve\n"); }, PXR_BAD_ARGUMENT},
        {"host", [] { return PXSetHost(RecordCallback, "h\r\nX: y", 1, 2); }, PXR_BAD_ARGUMENT},
        {"host, no firewall", [] { return PXSetHostNoFirewall(nullptr, "h\r", 1, 2); }, PXR_BAD_ARGUMENT},
        {"client ip", [] { return PXSetClientIP(RecordCallback, "1.2.3.4\r\n"); }, PXR_BAD_ARGUMENT},
        {"cookie", [] { return PXProcessAtom(RecordCallback, "k=v\nSCREENNAME: x"); }, PXR_BAD_ARGUMENT},
        {"raw session id", [&] { return PXSetSessionProxyInfo(RecordCallback, 1, 0, 0, 0, 0, 5, rawId, 0, nullptr); },
         PXR_BAD_ARGUMENT},
        {"raw secret", [&] { return PXSetSessionProxyInfo(RecordCallback, 1, 0, 0, 0, 0, 0, nullptr, 3, rawId); },
         PXR_BAD_ARGUMENT},
        // Bytes after the length never travel; hexadecimal never breaks a line.
        {"break beyond the length", [&] { return PXSetSessionProxyInfo(nullptr, 1, 0, 0, 0, 0, 1, rawId, 0, nullptr); },
         PXR_OK},
        {"hexadecimal id", [&] { return PXSetSessionProxyInfo(nullptr, 1, 0, 0, 0, 0, 12, hexId, 0, nullptr); },
         PXR_OK},
        {"tab and other controls pass", [] { return PXSetScreenName(nullptr, "a\tb\x01"); }, PXR_OK},
    };
    test::HoldWorker();
    g_record = {};
    // How many jobs should be waiting by now. It grows by one for each row that expects PXR_OK,
    // ending at 3.
    int queued = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.call());
        queued += c.expected == PXR_OK;
        // Compared after each row, so a refused call that queued a job all the same is reported
        // under its own name.
        EXPECT_EQ(queued, test::QueuedJobs());
    }
    EXPECT_EQ(0, g_record.calls);
}

TEST_F(ExportsTest, StatsBufferBelongsToCallerWhateverTheResult)
{
    char *buffer = nullptr;
    // A value no real length can have, to show whether the export wrote to it.
    int32_t length = -5;
    // No proxy directory yet, so no record to read.
    EXPECT_EQ(PXR_STATS_OFF, PXGetStatsBufferSync(&buffer, &length));
    // The buffer is handed over although the result is not PXR_OK. An assertion, because the write
    // below would go through the pointer.
    ASSERT_NE(nullptr, buffer);
    // The length is left alone when there is no record, so a caller must go by the result before
    // using it.
    EXPECT_EQ(-5, length);
    buffer[1023] = 'z';  // the whole 1024 bytes are ours
    // Released by the caller even after PXR_STATS_OFF; skipping this because the call did not
    // succeed would leak the buffer.
    test::ReleaseStatsBuffer(buffer);
}

}  // namespace
