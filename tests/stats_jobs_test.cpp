// The statistics jobs through their exports: settings in memory or only in
// the file, the statistics text, subscriptions and the periodic dumps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "spine_support.h"
#include "state_support.h"
#include "stats/stats_reporting.h"
#include "test_support.h"

namespace {

// Completion answers, from the worker thread.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int32_t, int32_t>> got;
} g_answers;

// Every export under test that takes a completion gets this one, so answers are told apart by
// their order and number, not by their source.
void RAZOVA_CALL Answer(int32_t result, int32_t value)
{
    std::lock_guard<std::mutex> guard(g_answers.lock);
    g_answers.got.emplace_back(result, value);
    g_answers.changed.notify_all();
}

// Waits until `n` answers have come since the last call and hands them over.
std::vector<std::pair<int32_t, int32_t>> TakeAnswers(size_t n)
{
    std::unique_lock<std::mutex> guard(g_answers.lock);
    // Running out of time is no failure here: fewer answers are handed over and the caller's
    // comparison fails. The swap below takes surplus answers too, so one too many is noticed as
    // well. With n = 0 it does not wait and just empties the list.
    g_answers.changed.wait_for(guard, std::chrono::seconds(20), [n] { return g_answers.got.size() >= n; });
    std::vector<std::pair<int32_t, int32_t>> got;
    got.swap(g_answers.got);
    return got;
}

const std::pair<int32_t, int32_t> OK_ANSWER{PXR_OK, 0}, FAILED_ANSWER{PXR_FAILED, 0};

// Statistics texts received by the subscribers, tagged with which one.
struct Dump {
    int who;
    int32_t code;
    std::string text;
    // Taken with strlen, apart from the length the library passed, so that a test can check that
    // both agree and the text ends where it should.
    size_t terminatedLength;
};
struct Dumps {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Dump> got;
} g_dumps;

// The callback has no argument that tells subscribers apart, so each Who makes a function of its
// own that tags what it gets.
template <int Who>
void RAZOVA_CALL Subscriber(int32_t code, const char *text, int32_t length)
{
    std::lock_guard<std::mutex> guard(g_dumps.lock);
    g_dumps.got.push_back({Who, code, std::string(text, static_cast<size_t>(length)), std::strlen(text)});
    g_dumps.changed.notify_all();
}

// With the default of 0 it returns at once with what has come. That is enough after Dispatch,
// whose visit has ended by then, while dumps from the timer need a count to wait for.
std::vector<Dump> TakeDumps(size_t atLeast = 0)
{
    std::unique_lock<std::mutex> guard(g_dumps.lock);
    g_dumps.changed.wait_for(guard, std::chrono::seconds(20), [atLeast] { return g_dumps.got.size() >= atLeast; });
    std::vector<Dump> got;
    got.swap(g_dumps.got);
    return got;
}

int EndAtOnce(const std::vector<std::string> &) { return 0; }
test::HelperRegistration g_endAtOnce("stats-ended-process", &EndAtOnce);

class StatsJobsTest : public test::LibraryTest {
protected:
    void SetUp() override
    {
        test::LibraryTest::SetUp();
        // Drops what an earlier test left in the two lists, which outlive the fixture.
        TakeAnswers(0);
        TakeDumps();
        Prepare();
    }

    void TearDown() override
    {
        // The library goes down first, so the minute's length changes back with no session
        // running.
        test::LibraryTest::TearDown();
        g_dumpMinuteMs = 60000;
    }

    // A proxy directory of the test's own with a fresh record, taken in by
    // the preparation job (no proxy is started).
    void Prepare()
    {
        dir_ = test::NewDir("stats");
        ASSERT_EQ(PXR_OK, PXInitSync("", "pxproxy", dir_.c_str()));
    }

    // A library as just loaded, with a fresh directory.
    void Restart()
    {
        // ResetLibraryState asserts that the library is not initialised, so this comes first. It
        // lets one test run several cases, each from the state at load.
        PXUninitialize();
        test::ResetLibraryState();
        ASSERT_EQ(PXR_OK, PXInitialize(0));
        Prepare();
    }

    std::string Path() const { return test::JoinPath(dir_, "zuvkelda.bin"); }

    void PutRecord(const StatsRecord &record) const
    {
        OsHandle file = OpenSettingsFile(Path().c_str());
        ASSERT_NE(nullptr, file);
        // The result is kept and checked after the close: an assertion that returned with the file
        // open would keep others from opening it.
        bool written = WriteStatsRecord(file, &record);
        OsCloseHandle(file);
        ASSERT_TRUE(written);
    }

    // Reads the file itself, not the library's memory, so the file must not be held by anyone when
    // this is called.
    StatsRecord Stored() const
    {
        StatsRecord record{};
        OsHandle file = OpenSettingsFile(Path().c_str());
        EXPECT_NE(nullptr, file);
        EXPECT_EQ(RECORD_OK, ReadStatsRecord(file, &record));
        OsCloseHandle(file);
        return record;
    }

    // The worker sees a proxy process: one that has ended, so that the
    // teardown's wait for it is over at once.
    static void KnowAProxy()
    {
        OsHandle process = test::StartHelper("stats-ended-process", {});
        ASSERT_NE(nullptr, process);
        ASSERT_TRUE(test::WaitProcess(process, 30000));
        // Set by a visit because the worker uses this field. The handle now belongs to the
        // worker's state, so the test does not close it.
        ASSERT_TRUE(test::OnWorker([process] { Worker().proxyProcess = process; }));
    }

    static void Dispatch()
    {
        // Sends the dumps at a moment the test picks, without waiting for the timer.
        ASSERT_TRUE(test::OnWorker([] { DispatchPeriodicStats(); }));
    }

    std::string dir_;
};

// Flags and minutes go to memory when no proxy is known or the file cannot be written. With a
// proxy and a writable file they go to the file alone. The collection type reaches memory in each
// of the four cases.
TEST_F(StatsJobsTest, SettingsInMemoryOrOnlyInTheFile)
{
    struct Case {
        const char *name;
        bool proxy;
        bool fileHeld;
        bool inMemoryNow;  // flags and minutes; the collection type always is
    } cases[] = {
        {"no proxy, file writable", false, false, true},
        {"proxy, file writable", true, false, false},
        {"proxy, file held", true, true, true},
        {"no proxy, file held", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        if (c.proxy) KnowAProxy();
        // While the test has the file open the library cannot open it, which stands for a write
        // that fails.
        OsHandle held = c.fileHeld ? OpenSettingsFile(Path().c_str()) : nullptr;
        ASSERT_EQ(c.fileHeld, held != nullptr);

        ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 1, 0x0A));
        ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 2, 0x30));
        ASSERT_EQ(PXR_OK, PXSetStatDumpFreq(Answer, 45));
        ASSERT_EQ(PXR_OK, PXConfigureStatCollectionType(Answer, 1));
        EXPECT_EQ(std::vector(4, OK_ANSWER), TakeAnswers(4));
        // Closed before Stored below, which has to open the same file. The four answers have come
        // by now, so the jobs had their try while it was held.
        OsCloseHandle(held);

        ComparedSettings memory = test::SettingsNow();
        EXPECT_EQ(c.inMemoryNow ? 0x0A : 0, memory.statFlags1);
        EXPECT_EQ(c.inMemoryNow ? 0x30 : 0, memory.statFlags2);
        // 30 is the period both at load and in a fresh record, so it shows that 45 did not arrive.
        EXPECT_EQ(c.inMemoryNow ? 45 : 30, memory.statDumpMinutes);
        EXPECT_EQ(c.inMemoryNow ? 1 : 0, test::WorkerNow().dumpFreqSetByHost);
        EXPECT_EQ(1, memory.statCollectionType);
        int32_t minutes = -1;
        EXPECT_EQ(PXR_OK, PXGetStatDumpFreqSync(&minutes));
        EXPECT_EQ(memory.statDumpMinutes, minutes);

        StatsRecord stored = Stored();
        EXPECT_EQ(c.fileHeld ? 0 : 0x0A, stored.statFlags1);
        EXPECT_EQ(c.fileHeld ? 0 : 0x30, stored.statFlags2);
        EXPECT_EQ(c.fileHeld ? 30 : 45, stored.statDumpMinutes);
        EXPECT_EQ(c.fileHeld ? 0 : 1, stored.statCollectionType);

        if (c.proxy && !c.fileHeld) {
            // The next load brings the file's values in.
            ASSERT_EQ(PXR_OK, PXInitSync("", "pxproxy", dir_.c_str()));
            // The same 0x0A, 0x30 and 45 that were missing from memory above now come from the
            // record.
            memory = test::SettingsNow();
            EXPECT_EQ(0x0A, memory.statFlags1);
            EXPECT_EQ(0x30, memory.statFlags2);
            EXPECT_EQ(45, memory.statDumpMinutes);
        }
    }
}

TEST_F(StatsJobsTest, CollectionTypeSetWhileTheProxyRunsSurvivesTheSave)
{
    uint16_t port = test::FreePort();
    // The fresh record holds collection type 0.
    ASSERT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir_.c_str(), &port));
    // The type has to reach memory as well as the file: the save at shutdown writes the value in
    // memory, and a 0 left there would undo the 1 in the record.
    ASSERT_EQ(PXR_OK, PXConfigureStatCollectionType(Answer, 1));
    EXPECT_EQ(std::vector{OK_ANSWER}, TakeAnswers(1));
    EXPECT_EQ(1, test::SettingsNow().statCollectionType);

    // The shutdown stops the proxy, then saves the in-memory counts and type.
    ASSERT_EQ(PXR_OK, PXShutdown(Answer));
    EXPECT_EQ(std::vector{OK_ANSWER}, TakeAnswers(1));
    EXPECT_EQ(1, Stored().statCollectionType);
}

TEST_F(StatsJobsTest, StatsBufferFromTheFileWithTheFlagsInForce)
{
    ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 1, 0x04));
    ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 2, 0x30));
    EXPECT_EQ(std::vector(2, OK_ANSWER), TakeAnswers(2));
    StatsRecord record = Stored();
    // These give the text expected below: 3 under flag 16, 1 under flag 32, and for flag 4 the
    // value 0.0625, which equals (16 - 15) / 16.
    record.restartCount = 3;
    record.heartbeatFailureCount = 1;
    record.counters[6] = 15;
    record.counters[7] = 16;
    PutRecord(record);

    char *buffer = nullptr;
    int32_t length = -1;
    ASSERT_EQ(PXR_OK, PXGetStatsBufferSync(&buffer, &length));
    ASSERT_NE(nullptr, buffer);
    EXPECT_STREQ("<16,3.><32,1.><4,6.25e-002>", buffer);
    // 7 + 7 + 13 characters, without the terminating zero.
    EXPECT_EQ(27, length);
    test::ReleaseStatsBuffer(buffer);

    OsHandle held = OpenSettingsFile(Path().c_str());
    ASSERT_NE(nullptr, held);
    buffer = nullptr;
    length = -1;
    // With the record out of reach the length stays at the -1 set above, yet a buffer is still
    // handed out and the caller has to give it back.
    EXPECT_EQ(PXR_STATS_OFF, PXGetStatsBufferSync(&buffer, &length));
    EXPECT_EQ(-1, length);
    ASSERT_NE(nullptr, buffer);
    test::ReleaseStatsBuffer(buffer);
    OsCloseHandle(held);
}

TEST_F(StatsJobsTest, SubscriptionsAcceptedRefusedAndForgottenAtTeardown)
{
    ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 1, 0x0E));
    ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 2, 0x30));
    EXPECT_EQ(std::vector(2, OK_ANSWER), TakeAnswers(2));

    // Refused for an unknown kind, 3 or 0, or because no asked flag is enabled for the kind: 0x10
    // and 0x01 share no bit with 0x0E, and 0x0F shares none with 0x30.
    struct Refused {
        int32_t kind, flags;
    } refused[] = {{3, 0x02}, {0, 0x30}, {1, 0x10}, {1, 0x01}, {2, 0x0F}};
    for (const Refused &r : refused)
        ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<9>, r.kind, r.flags));
    EXPECT_EQ(std::vector(std::size(refused), FAILED_ANSWER), TakeAnswers(std::size(refused)));

    // Flags kept as asked for, beyond the enabled ones.
    ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<0>, 1, 0x48));
    ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<1>, 2, 0x10));
    // With the two before, these fill the 100 slots.
    for (int i = 0; i < 98; ++i) ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<2>, 1, 0x02));
    EXPECT_EQ(std::vector(100, OK_ANSWER), TakeAnswers(100));
    // The 101st finds no slot and is refused.
    ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<3>, 2, 0x20));
    EXPECT_EQ(std::vector{FAILED_ANSWER}, TakeAnswers(1));
    EXPECT_EQ(100, test::WorkerNow().subscriberCount);
    // 0x48 was accepted for its 0x08, which is enabled. The 0x40 that is not enabled stays in the
    // slot too.
    EXPECT_EQ(0x48, test::WorkerNow().subscribers[0].type1Flags);

    // Enabled flags that change later leave the slots as they are.
    ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 1, 0x04));
    EXPECT_EQ(std::vector{OK_ANSWER}, TakeAnswers(1));

    StatsRecord record = Stored();
    record.restartCount = 3;
    // Flag 8 is expected as 0.75, which is 3 / (3 + 1) from these two counts. The counts behind
    // flag 2 stay 0, hence "<2,0.>".
    record.counters[2] = 3;
    record.counters[3] = 1;
    PutRecord(record);
    test::ClearDebugLog();
    Dispatch();
    std::vector<Dump> dumps = TakeDumps();
    ASSERT_EQ(100u, dumps.size());
    EXPECT_EQ(0, dumps[0].who);
    // Flag 8 is no longer enabled since the change to 0x04, but the slot still asks for it. The
    // 0x40 in the slot adds nothing to the text.
    EXPECT_EQ("<8,0.75>", dumps[0].text);
    EXPECT_EQ(1, dumps[1].who);
    EXPECT_EQ("<16,3.>", dumps[1].text);
    for (const Dump &d : dumps) {
        EXPECT_EQ(0, d.code);
        // The length passed and the terminating zero must mark the same end.
        EXPECT_EQ(d.text.size(), d.terminatedLength);
    }
    for (size_t i = 2; i < dumps.size(); ++i) {
        EXPECT_EQ(2, dumps[i].who);
        EXPECT_EQ("<2,0.>", dumps[i].text);
    }
    std::vector<std::string> log;
    for (const std::string &line : test::DebugLogTexts())
        if (line.rfind("Sending phonehome stats : ", 0) == 0) log.push_back(line);
    ASSERT_EQ(100u, log.size());
    EXPECT_EQ("Sending phonehome stats : <8,0.75>", log[0]);
    EXPECT_EQ("Sending phonehome stats : <16,3.>", log[1]);

    // A new session starts with an empty table: nobody from the last one is
    // called, and a subscriber that comes again is called once.
    PXUninitialize();
    ASSERT_EQ(PXR_OK, PXInitialize(0));
    EXPECT_EQ(0, test::WorkerNow().subscriberCount);
    EXPECT_EQ(nullptr, test::WorkerNow().subscribers[0].callback);
    // Makes the record readable again and loads its flags, so that the empty result below comes
    // from the empty table and not from a missing file.
    ASSERT_EQ(PXR_OK, PXInitSync("", "pxproxy", dir_.c_str()));
    Dispatch();
    EXPECT_TRUE(TakeDumps().empty());
    ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<1>, 2, 0x10));
    EXPECT_EQ(std::vector{OK_ANSWER}, TakeAnswers(1));
    Dispatch();
    dumps = TakeDumps();
    ASSERT_EQ(1u, dumps.size());
    // The restart count of 3 is still in the file from the last session.
    EXPECT_EQ("<16,3.>", dumps[0].text);
}

TEST_F(StatsJobsTest, DumpWithAnUnreadableRecordCallsNobody)
{
    ASSERT_EQ(PXR_OK, PXConfigureStats(Answer, 2, 0x10));
    ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<0>, 2, 0x10));
    EXPECT_EQ(std::vector(2, OK_ANSWER), TakeAnswers(2));
    StatsRecord record = Stored();
    record.restartCount = 4;
    PutRecord(record);
    std::string valid;
    // A copy of the good file, written back after each kind of damage.
    ASSERT_TRUE(test::ReadFileBytes(Path(), &valid));

    enum Damage { HELD, MISSING, WRONG_MAGIC, SHORT };
    for (Damage damage : {HELD, MISSING, WRONG_MAGIC, SHORT}) {
        SCOPED_TRACE(damage);
        OsHandle held = nullptr;
        switch (damage) {
        case HELD: held = OpenSettingsFile(Path().c_str()); break;
        case MISSING: ASSERT_EQ(0, std::remove(Path().c_str())); break;
        // As long as a record but all zeros, so the content is what fails. SHORT has the right
        // content and lacks the last byte, so there the length fails.
        case WRONG_MAGIC: ASSERT_TRUE(test::WriteFileBytes(Path(), std::string(140, '\0'))); break;
        case SHORT: ASSERT_TRUE(test::WriteFileBytes(Path(), valid.substr(0, 139))); break;
        }
        ASSERT_EQ(damage == HELD, held != nullptr);
        Dispatch();
        EXPECT_TRUE(TakeDumps().empty());

        // The next expiry, with the record readable again, sends it.
        OsCloseHandle(held);
        // Written after the close above, as the file cannot be replaced while it is held.
        ASSERT_TRUE(test::WriteFileBytes(Path(), valid));
        Dispatch();
        std::vector<Dump> dumps = TakeDumps();
        // One dump, not two: the one that failed is not made up for later, and the subscriber kept
        // its slot through the failure.
        ASSERT_EQ(1u, dumps.size());
        EXPECT_EQ("<16,4.>", dumps[0].text);
    }
}

TEST_F(StatsJobsTest, DumpsComeThroughTheTimerAtTheLoadedPeriod)
{
    // Shrinks a minute to 20 ms. It has to be set before the load below, which works out the
    // timer's period from it.
    g_dumpMinuteMs = 20;
    StatsRecord record = Stored();
    record.statDumpMinutes = 1;
    record.statFlags2 = 0x20;
    record.heartbeatFailureCount = 2;
    PutRecord(record);
    // The load takes the period and the flags in and arms the timer.
    ASSERT_EQ(PXR_OK, PXInitSync("", "pxproxy", dir_.c_str()));
    // One minute of 20 ms is 200000 units of 100 ns, negative because the due time is relative to
    // now. The period below is the same time in milliseconds.
    EXPECT_EQ(-200000, LastDumpTimerArming().dueTime);
    EXPECT_EQ(20, LastDumpTimerArming().periodMs);
    ASSERT_EQ(PXR_OK, PXGetPeriodicStatsUpdate(Answer, Subscriber<0>, 2, 0x20));
    EXPECT_EQ(std::vector{OK_ANSWER}, TakeAnswers(1));

    // Two are awaited because one would not show that the timer repeats. More may have come by the
    // time they are taken, hence the check for at least two.
    std::vector<Dump> dumps = TakeDumps(2);
    ASSERT_GE(dumps.size(), 2u) << "the timer gave fewer than two dumps";
    for (const Dump &d : dumps) EXPECT_EQ("<32,2.>", d.text);
    EXPECT_TRUE(test::WaitForDebugLog("Sending phonehome stats : <32,2.>", 2));
}

}  // namespace
