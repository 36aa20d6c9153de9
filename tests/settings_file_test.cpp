// The settings-and-statistics file: record format, the operations on it and
// the arming of the statistics dump timer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/state.h"
#include "stats/settings_file.h"
#include "state_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The record's bytes by the shared codec (checked against hand-written
// bytes in GoldenBytesOfAFreshRecord), with another magic when asked.
std::string Encode(const StatsRecord &r, uint32_t magic = STATS_FILE_MAGIC)
{
    uint8_t bytes[STATS_RECORD_BYTES];
    EncodeStatsRecord(r, bytes);
    PutLittle(bytes, 4, magic);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        out += digits[static_cast<uint8_t>(bytes[i]) >> 4];
        out += digits[static_cast<uint8_t>(bytes[i]) & 15];
    }
    return out;
}

// A record as the proxy and earlier sessions leave it: every field differs
// from the in-memory values the fixture sets.
StatsRecord StoredRecord(int32_t collectionType, int32_t minutes = 45)
{
    StatsRecord r{};
    r.statFlags1 = 0x0A;
    r.statFlags2 = 0x20;
    r.statDumpMinutes = minutes;
    r.resetFlag = 0;
    r.restartCount = 7;
    r.heartbeatFailureCount = 3;
    r.cacheSizeMB = 300;
    r.statCollectionType = collectionType;
    for (int k = 0; k < STATS_COUNTER_COUNT; ++k) r.counters[k] = (int64_t{k + 1} << 33) + 0x0102 * (k + 1);
    r.counters[12] = -2;
    return r;
}

// Bytes beyond the record, which every rewrite must keep.
const std::string kTail(60, '\x5c');

// Starts from the state at load and leaves it so; gives the test a proxy
// directory of its own and a dump timer.
class SettingsFileTest : public test::StateTest {
protected:
    void SetUp() override
    {
        test::StateTest::SetUp();
        dir_ = test::NewDir("settings");
        ASSERT_TRUE(StoreStringSetting(&Worker().proxyDirectory, dir_.c_str()));
        test::DumpTimer() = OsCreateWaitableTimer();
        ASSERT_NE(test::DumpTimer(), nullptr);
        ResetMemory();
    }

    // The in-memory settings every test starts from.
    static void ResetMemory()
    {
        LockedSettings()->statFlags1 = 0x0E;
        LockedSettings()->statFlags2 = 0x30;
        LockedSettings()->statDumpMinutes = 30;
        LockedSettings()->statCollectionType = 0;
        LockedSettings()->cacheSizeMB = 513;
        Worker().dumpFreqSetByHost = 0;
        Worker().restartCount = 5;
        Worker().heartbeatFailureCount = 4;
    }

    void TearDown() override
    {
        OsCancelWaitableTimer(test::DumpTimer());
        OsCloseHandle(test::DumpTimer());
        test::DumpTimer() = nullptr;
        OsClearFaults();
        test::StateTest::TearDown();
    }

    std::string FilePath() const { return test::JoinPath(dir_, "zuvkelda.bin"); }
    void PutFile(const std::string &bytes) const { ASSERT_TRUE(test::WriteFileBytes(FilePath(), bytes)); }
    std::string FileBytes() const
    {
        std::string bytes;
        EXPECT_TRUE(test::ReadFileBytes(FilePath(), &bytes)) << "no " << FilePath();
        return bytes;
    }

    // The fresh record the fixture's in-memory settings give.
    static std::string FreshBytes(int32_t minutes = 30)
    {
        StatsRecord r{};
        r.statFlags1 = 0x0E;
        r.statFlags2 = 0x30;
        r.statDumpMinutes = minutes;
        r.resetFlag = 1;
        r.cacheSizeMB = 513;
        r.statCollectionType = 0;
        return Encode(r);
    }

    std::string dir_;
};

TEST_F(SettingsFileTest, GoldenBytesOfAFreshRecord)
{
    LockedSettings()->statFlags1 = 0x0E;
    LockedSettings()->statFlags2 = -2;
    LockedSettings()->statDumpMinutes = 1440;
    LockedSettings()->cacheSizeMB = 513;
    LockedSettings()->statCollectionType = 1;
    ASSERT_EQ(LoadSettingsFromFile(), PXR_OK);

    static const uint8_t golden[140] = {
        0x0E, 0xB1, 0x0A, 0xF1,  // magic
        0x0E, 0x00, 0x00, 0x00,  // statFlags1
        0xFE, 0xFF, 0xFF, 0xFF,  // statFlags2 -2
        0xA0, 0x05, 0x00, 0x00,  // statDumpMinutes 1440
        0x01, 0x00, 0x00, 0x00,  // resetFlag
        0x00, 0x00, 0x00, 0x00,  // restartCount
        0x00, 0x00, 0x00, 0x00,  // heartbeatFailureCount
        0x01, 0x02, 0x00, 0x00,  // cacheSizeMB 513
        0x01, 0x00, 0x00, 0x00,  // statCollectionType 1
        // thirteen zero counters follow (104 bytes)
    };
    std::string expected(reinterpret_cast<const char *>(golden), sizeof golden);
    EXPECT_EQ(Hex(FileBytes()), Hex(expected));

    StatsRecord fresh{};
    FillDefaultRecord(&fresh);
    EXPECT_EQ(Hex(Encode(fresh)), Hex(expected)) << "the test's encoder disagrees with the layout";
}

// What a load does with each kind of file, on memory, on the file and on
// the dump timer.
TEST_F(SettingsFileTest, LoadTableOfRecordCases)
{
    enum FileKind { MISSING, SHORT_139, WRONG_MAGIC, STORED };
    enum Outcome { FRESH, UNCHANGED, RESET };
    struct Case {
        const char *name;
        FileKind file;
        int32_t storedType;
        int32_t storedMinutes;
        bool tail;
        int32_t setByHost;
        Outcome fileAfter;
        int32_t flags1, flags2, minutes, type, restarts, misses;
        int32_t armedMinutes;  // 0: the timer is left alone
    };
    const Case cases[] = {
        {"missing file", MISSING, 0, 45, false, 0, FRESH, 0x0E, 0x30, 30, 0, 0, 0, 30},
        {"139 bytes", SHORT_139, 0, 45, false, 0, FRESH, 0x0E, 0x30, 30, 0, 0, 0, 30},
        {"wrong magic", WRONG_MAGIC, 0, 45, false, 0, FRESH, 0x0E, 0x30, 30, 0, 0, 0, 30},
        {"type 0, 200 bytes", STORED, 0, 45, true, 0, UNCHANGED, 0x0A, 0x20, 45, 0, 7, 3, 45},
        {"type 0, set by host", STORED, 0, 45, false, 1, UNCHANGED, 0x0A, 0x20, 30, 0, 7, 3, 30},
        {"type 1, 200 bytes", STORED, 1, 45, true, 0, RESET, 0x0A, 0x20, 45, 1, 0, 0, 45},
        {"type 1, set by host", STORED, 1, 45, false, 1, RESET, 0x0A, 0x20, 30, 1, 0, 0, 30},
        {"type 2", STORED, 2, 45, true, 0, UNCHANGED, 0x0E, 0x30, 30, 0, 5, 4, 30},
        {"stored minutes 0", STORED, 0, 0, false, 0, UNCHANGED, 0x0A, 0x20, 0, 0, 7, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetMemory();
        fs::remove(FilePath());
        Worker().dumpFreqSetByHost = c.setByHost;
        StatsRecord stored = StoredRecord(c.storedType, c.storedMinutes);
        std::string before;
        if (c.file == SHORT_139) before = Encode(stored).substr(0, 139);
        if (c.file == WRONG_MAGIC) before = Encode(stored, 0xF20AB10Eu);
        if (c.file == STORED) before = Encode(stored) + (c.tail ? kTail : "");
        if (c.file != MISSING) PutFile(before);

        // An expiry already due: a load that arms replaces it, one that does
        // not leaves it in force.
        ASSERT_TRUE(OsSetWaitableTimer(test::DumpTimer(), -1, 0));
        uint32_t armings = LastDumpTimerArming().count;

        EXPECT_EQ(LoadSettingsFromFile(), PXR_OK);

        std::string expected = before;
        if (c.fileAfter == FRESH) expected = FreshBytes();
        if (c.fileAfter == RESET) {
            StatsRecord reset = stored;
            reset.resetFlag = 1;
            reset.restartCount = 0;
            reset.heartbeatFailureCount = 0;
            ZeroCounters(&reset);
            expected = Encode(reset) + (c.tail ? kTail : "");
        }
        EXPECT_EQ(Hex(FileBytes()), Hex(expected));

        EXPECT_EQ(LockedSettings()->statFlags1, c.flags1);
        EXPECT_EQ(LockedSettings()->statFlags2, c.flags2);
        EXPECT_EQ(LockedSettings()->statDumpMinutes, c.minutes);
        EXPECT_EQ(LockedSettings()->statCollectionType, c.type);
        EXPECT_EQ(Worker().restartCount, c.restarts);
        EXPECT_EQ(Worker().heartbeatFailureCount, c.misses);
        EXPECT_EQ(LockedSettings()->cacheSizeMB, 513) << "a load never takes the cache size";

        DumpTimerArming arming = LastDumpTimerArming();
        if (c.armedMinutes) {
            EXPECT_EQ(arming.count, armings + 1);
            EXPECT_EQ(arming.dueTime, -int64_t{c.armedMinutes} * 60 * 10000000);
            EXPECT_EQ(arming.periodMs, c.armedMinutes * 60000);
            EXPECT_EQ(OsWaitForSingleObject(test::DumpTimer(), 100), OS_WAIT_TIMEOUT)
                << "the earlier expiry was not replaced";
        } else {
            EXPECT_EQ(arming.count, armings);
            EXPECT_EQ(OsWaitForSingleObject(test::DumpTimer(), 10000), OS_WAIT_OBJECT_0)
                << "the earlier arming did not stay in force";
        }
    }
}

TEST_F(SettingsFileTest, ArmingUsesTheStoredMinutesCappedAt1440)
{
    struct Case {
        int32_t stored;
        int64_t dueTime;
        int32_t periodMs;
    };
    const Case cases[] = {
        {30, -18000000000LL, 1800000},     {1440, -864000000000LL, 86400000},      {1441, -864000000000LL, 86400000},
        {5000, -864000000000LL, 86400000}, {INT32_MAX, -864000000000LL, 86400000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        PutFile(Encode(StoredRecord(0, c.stored)));
        ASSERT_EQ(LoadSettingsFromFile(), PXR_OK);
        EXPECT_EQ(LockedSettings()->statDumpMinutes, c.stored) << "memory keeps what the file holds";
        DumpTimerArming arming = LastDumpTimerArming();
        EXPECT_EQ(arming.dueTime, c.dueTime);
        EXPECT_EQ(arming.periodMs, c.periodMs);
        EXPECT_EQ(OsWaitForSingleObject(test::DumpTimer(), 0), OS_WAIT_TIMEOUT);
    }

    // The load itself is done before the timer is found missing or refused.
    PutFile(Encode(StoredRecord(0, 45)));
    OsHandle timer = test::DumpTimer();
    test::DumpTimer() = nullptr;
    EXPECT_EQ(LoadSettingsFromFile(), PXR_FAILED);
    EXPECT_EQ(LockedSettings()->statDumpMinutes, 45);
    test::DumpTimer() = timer;

    OsInjectFault(OS_FAULT_SET_TIMER, 0, OS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadSettingsFromFile(), PXR_FAILED);
    EXPECT_EQ(LoadSettingsFromFile(), PXR_OK);
}

// UpdateSettingInFile changes exactly the selected field's four bytes and
// keeps whatever follows the record.
TEST_F(SettingsFileTest, UpdateReplacesOnlyTheSelectedField)
{
    const std::string before = Encode(StoredRecord(0)) + kTail;
    const int32_t value = 0x11223344;
    struct Case {
        int32_t kind;
        int offset;  // -1: written back unchanged
    };
    const Case cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 32}, {5, 28}, {0, -1}, {6, -1}, {-1, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        PutFile(before);
        EXPECT_EQ(UpdateSettingInFile(c.kind, value), PXR_OK);
        std::string expected = before;
        if (c.offset >= 0) expected.replace(c.offset, 4, "\x44\x33\x22\x11", 4);
        EXPECT_EQ(Hex(FileBytes()), Hex(expected));
    }

    // A file that cannot be read as a record gets a fresh one with the value.
    for (const std::string &unreadable : {std::string(), before.substr(0, 139), Encode(StoredRecord(0), 0x0EB10AF1u)}) {
        SCOPED_TRACE(unreadable.size());
        fs::remove(FilePath());
        if (!unreadable.empty()) PutFile(unreadable);
        EXPECT_EQ(UpdateSettingInFile(SETTING_STAT_DUMP_MINUTES, 15), PXR_OK);
        EXPECT_EQ(Hex(FileBytes()), Hex(FreshBytes(15)));
    }
    EXPECT_EQ(LockedSettings()->statDumpMinutes, 30) << "only the file changes";
}

// The operations that never repair a file, against each kind of file.
TEST_F(SettingsFileTest, ReadAndSaveLeaveUnreadableFilesAlone)
{
    const StatsRecord stored = StoredRecord(0);
    const std::string valid = Encode(stored) + kTail;
    const std::string unreadable[] = {std::string(), valid.substr(0, 139), Encode(stored, 0)};
    LockedSettings()->statCollectionType = 2;

    for (const std::string &bytes : unreadable) {
        SCOPED_TRACE(bytes.size());
        fs::remove(FilePath());
        if (!bytes.empty()) PutFile(bytes);
        StatsRecord record{};
        EXPECT_FALSE(ReadStatsFromFile(&record));
        int32_t size = -1;
        EXPECT_EQ(ReadCacheSizeFromFile(dir_.c_str(), &size), PXR_FAILED);
        EXPECT_EQ(size, -1);
        EXPECT_EQ(SaveCountersToFile(), RECORD_NONE);
        EXPECT_EQ(Hex(FileBytes()), Hex(bytes)) << "a missing file is only created empty";
    }

    PutFile(valid);
    StatsRecord record{};
    ASSERT_TRUE(ReadStatsFromFile(&record));
    EXPECT_EQ(Hex(Encode(record)), Hex(Encode(stored)));

    ASSERT_EQ(SaveCountersToFile(), RECORD_OK);
    StatsRecord saved = stored;
    saved.restartCount = 5;
    saved.heartbeatFailureCount = 4;
    saved.cacheSizeMB = 513;
    saved.statCollectionType = 2;
    EXPECT_EQ(Hex(FileBytes()), Hex(Encode(saved) + kTail));

    // Saved again with nothing changed: no write at all, so a write that
    // would fail is never reached; one changed count is written again.
    OsInjectFault(OS_FAULT_WRITE_FILE, 0, OS_ERROR_GEN_FAILURE);
    EXPECT_EQ(SaveCountersToFile(), RECORD_OK);
    Worker().restartCount = 6;
    EXPECT_EQ(SaveCountersToFile(), RECORD_FAILED);
    OsClearFaults();
    ASSERT_EQ(SaveCountersToFile(), RECORD_OK);
    saved.restartCount = 6;
    EXPECT_EQ(Hex(FileBytes()), Hex(Encode(saved) + kTail));
}

// Every cut of a valid record and files of random bytes: the load never
// fails or crashes, and memory and file end as the load's rules say for
// what the bytes hold; the read for reporting and the save never repair.
TEST_F(SettingsFileTest, EveryTruncationAndRandomBytesLoadByTheRules)
{
    std::vector<std::string> files;
    const std::string valid = Encode(StoredRecord(0));
    for (size_t n = 0; n <= STATS_RECORD_BYTES; ++n) files.push_back(valid.substr(0, n));
    std::mt19937 random(19);
    for (int i = 0; i < 300; ++i) {
        std::string bytes(random() % 300, '\0');
        for (char &b : bytes) b = static_cast<char>(random());
        // Most with the magic and a collection type of 0, 1 or 2, so that
        // the rest of the bytes are read rather than refused.
        if (i % 4 != 0 && bytes.size() >= 36) {
            bytes.replace(0, 4, "\x0E\xB1\x0A\xF1", 4);
            if (i % 4 != 1) bytes.replace(32, 4, std::string(1, static_cast<char>(i % 3)) + std::string(3, '\0'));
        }
        files.push_back(bytes);
    }

    for (const std::string &bytes : files) {
        SCOPED_TRACE(Hex(bytes));
        const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data());
        auto field = [&](size_t at) { return static_cast<int32_t>(GetLittle(b + at, 4)); };
        const bool readable = bytes.size() >= STATS_RECORD_BYTES && GetLittle(b, 4) == STATS_FILE_MAGIC;

        // First the operations that only read or save.
        fs::remove(FilePath());
        PutFile(bytes);
        StatsRecord record{};
        EXPECT_EQ(ReadStatsFromFile(&record), readable);
        if (!readable) {
            EXPECT_EQ(SaveCountersToFile(), RECORD_NONE);
            EXPECT_EQ(Hex(FileBytes()), Hex(bytes));
        }

        fs::remove(FilePath());
        PutFile(bytes);
        ResetMemory();
        ASSERT_EQ(LoadSettingsFromFile(), PXR_OK);
        const int32_t type = readable ? field(32) : -1;
        std::string file = bytes;
        int32_t flags1 = 0x0E, flags2 = 0x30, minutes = 30, memoryType = 0, restarts = 5, misses = 4;
        if (!readable) {
            // Written from offset 0: what lies beyond a record stays.
            file = FreshBytes() + (bytes.size() > STATS_RECORD_BYTES ? bytes.substr(STATS_RECORD_BYTES) : "");
            restarts = misses = 0;
        } else if (type == 0 || type == 1) {
            flags1 = field(4);
            flags2 = field(8);
            minutes = field(12);
            memoryType = type;
            restarts = type == 0 ? field(20) : 0;
            misses = type == 0 ? field(24) : 0;
            if (type == 1) {
                file.replace(16, 12, std::string("\x01\0\0\0", 4) + std::string(8, '\0'));
                file.replace(STATS_COUNTERS_OFFSET, 8 * STATS_COUNTER_COUNT, 8 * STATS_COUNTER_COUNT, '\0');
            }
        }
        EXPECT_EQ(Hex(FileBytes()), Hex(file));
        EXPECT_EQ(LockedSettings()->statFlags1, flags1);
        EXPECT_EQ(LockedSettings()->statFlags2, flags2);
        EXPECT_EQ(LockedSettings()->statDumpMinutes, minutes);
        EXPECT_EQ(LockedSettings()->statCollectionType, memoryType);
        EXPECT_EQ(Worker().restartCount, restarts);
        EXPECT_EQ(Worker().heartbeatFailureCount, misses);
        EXPECT_EQ(LockedSettings()->cacheSizeMB, 513);
        if (HasFailure()) break;  // one case's trace is enough
    }
}

TEST_F(SettingsFileTest, ReadCacheSizeKeepsASizeKnownInMemory)
{
    // The directory is the caller's, not the proxy directory.
    std::string other = test::NewDir("other");
    ASSERT_TRUE(test::WriteFileBytes(test::JoinPath(other, "zuvkelda.bin"), Encode(StoredRecord(0))));
    ReleaseStringSetting(&Worker().proxyDirectory);

    int32_t size = 0;
    LockedSettings()->cacheSizeMB = 0;
    EXPECT_EQ(ReadCacheSizeFromFile(other.c_str(), &size), PXR_OK);
    EXPECT_EQ(size, 300);

    size = 7;
    LockedSettings()->cacheSizeMB = 200;
    EXPECT_EQ(ReadCacheSizeFromFile(other.c_str(), &size), PXR_OK);
    EXPECT_EQ(size, 7);

    EXPECT_EQ(ReadCacheSizeFromFile(nullptr, &size), PXR_FAILED);
}

// Only a size the host could have set (32 to 1024 MB) counts as stored.
TEST_F(SettingsFileTest, ReadCacheSizeTakesOnlyASizeInRange)
{
    const struct {
        int32_t stored, taken;
    } cases[] = {{32, 32}, {1024, 1024}, {31, 0}, {1025, 0}, {2000000, 0}, {-64, 0}, {0, 0}};
    LockedSettings()->cacheSizeMB = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        StatsRecord stored = StoredRecord(0);
        stored.cacheSizeMB = c.stored;
        PutFile(Encode(stored));
        int32_t size = 0;
        EXPECT_EQ(ReadCacheSizeFromFile(dir_.c_str(), &size), PXR_OK);
        EXPECT_EQ(size, c.taken);
    }
}

// A "zuvkelda.bin" that is a link is never followed: every operation fails
// as for a file it cannot open, and the link's target keeps its bytes.
TEST_F(SettingsFileTest, LinkedFileIsNeitherReadNorOverwritten)
{
    std::string target = test::JoinPath(test::NewDir("elsewhere"), "precious.txt");
    ASSERT_TRUE(test::WriteFileBytes(target, "not a record of ours"));
    std::error_code ec;
    fs::create_symlink(target, FilePath(), ec);
    if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
    LockedSettings()->cacheSizeMB = 0;
    EXPECT_EQ(LoadSettingsFromFile(), PXR_FAILED);
    EXPECT_EQ(UpdateSettingInFile(SETTING_STAT_FLAGS1, 1), PXR_FAILED);
    EXPECT_EQ(SaveCountersToFile(), RECORD_FAILED);
    StatsRecord record{};
    EXPECT_FALSE(ReadStatsFromFile(&record));
    int32_t size = 0;
    EXPECT_EQ(ReadCacheSizeFromFile(dir_.c_str(), &size), PXR_FAILED);
    std::string bytes;
    ASSERT_TRUE(test::ReadFileBytes(target, &bytes));
    EXPECT_EQ("not a record of ours", bytes);
    EXPECT_TRUE(fs::is_symlink(FilePath()));
}

// A record that is there but cannot be opened, read or written is neither
// replaced by a fresh one nor taken in: the operation fails and the file and
// the in-memory values stay as they were. Only a short file or a wrong magic
// is "no record" (LoadTableOfRecordCases).
TEST_F(SettingsFileTest, FailedCallsLeaveFileAndMemoryAsTheyWere)
{
    const std::string before = Encode(StoredRecord(0)) + kTail;
    struct Case {
        const char *what;
        OsFaultPoint fault;
        std::function<bool()> fails;
    };
    auto loadFails = [] { return LoadSettingsFromFile() == PXR_FAILED; };
    auto updateFails = [] { return UpdateSettingInFile(SETTING_STAT_DUMP_MINUTES, 15) == PXR_FAILED; };
    auto saveFails = [] { return SaveCountersToFile() == RECORD_FAILED; };
    const Case cases[] = {
        {"load, open", OS_FAULT_CREATE_FILE, loadFails},     {"load, read", OS_FAULT_READ_FILE, loadFails},
        {"update, open", OS_FAULT_CREATE_FILE, updateFails}, {"update, read", OS_FAULT_READ_FILE, updateFails},
        {"update, write", OS_FAULT_WRITE_FILE, updateFails}, {"save, open", OS_FAULT_CREATE_FILE, saveFails},
        {"save, read", OS_FAULT_READ_FILE, saveFails},       {"save, write", OS_FAULT_WRITE_FILE, saveFails},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PutFile(before);
        ResetMemory();
        uint32_t armings = LastDumpTimerArming().count;
        OsInjectFault(c.fault, 0, OS_ERROR_GEN_FAILURE);
        EXPECT_TRUE(c.fails());
        OsClearFaults();
        EXPECT_EQ(Hex(FileBytes()), Hex(before));
        EXPECT_EQ(Worker().restartCount, 5);
        EXPECT_EQ(Worker().heartbeatFailureCount, 4);
        EXPECT_EQ(LockedSettings()->statFlags1, 0x0E);
        EXPECT_EQ(LockedSettings()->statDumpMinutes, 30);
        EXPECT_EQ(LastDumpTimerArming().count, armings);
    }

    // A fresh record whose write fails leaves memory alone as well.
    PutFile(before.substr(0, 139));
    OsInjectFault(OS_FAULT_WRITE_FILE, 0, OS_ERROR_GEN_FAILURE);
    EXPECT_EQ(LoadSettingsFromFile(), PXR_FAILED);
    OsClearFaults();
    EXPECT_EQ(Worker().restartCount, 5);
    EXPECT_EQ(Hex(FileBytes()), Hex(before.substr(0, 139)));
}

// A directory that is not set, empty, or too long to compose the path from
// fails every operation without touching any file or the library state.
TEST_F(SettingsFileTest, UnusableDirectoryFailsEverythingWithoutTouchingDisk)
{
    const bool rootFileBefore = fs::exists("/zuvkelda.bin");
    // Cutting this path would name a file inside the test's directory.
    const std::string tooLong = dir_ + std::string(OS_PATH_BUFFER, '/');
    const char *directories[] = {nullptr, "", tooLong.c_str()};
    for (const char *directory : directories) {
        SCOPED_TRACE(directory ? std::to_string(std::strlen(directory)) : "null");
        if (directory) ASSERT_TRUE(StoreStringSetting(&Worker().proxyDirectory, directory));
        else ReleaseStringSetting(&Worker().proxyDirectory);
        uint32_t armings = LastDumpTimerArming().count;
        EXPECT_EQ(LoadSettingsFromFile(), PXR_FAILED);
        EXPECT_EQ(Worker().restartCount, 5);
        EXPECT_EQ(Worker().heartbeatFailureCount, 4);
        EXPECT_EQ(LastDumpTimerArming().count, armings);
        EXPECT_EQ(UpdateSettingInFile(SETTING_STAT_FLAGS1, 1), PXR_FAILED);
        StatsRecord record{};
        EXPECT_FALSE(ReadStatsFromFile(&record));
        EXPECT_EQ(SaveCountersToFile(), RECORD_FAILED);
        int32_t size = -1;
        LockedSettings()->cacheSizeMB = 0;
        EXPECT_EQ(ReadCacheSizeFromFile(directory, &size), PXR_FAILED);
        EXPECT_EQ(size, -1);
        EXPECT_TRUE(fs::is_empty(dir_));
        EXPECT_EQ(fs::exists("/zuvkelda.bin"), rootFileBefore);
    }
}

// Holds a file open without sharing until told to end:
//   args: path, ready event name, end event name.
int HoldFileOpen(const std::vector<std::string> &args)
{
    if (args.size() != 3) return 2;
    OsHandle file = OsCreateFile(args[0].c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_OPEN_EXISTING, 0);
    OsHandle ready = OsOpenEvent(OS_EVENT_ALL_ACCESS, args[1].c_str());
    OsHandle end = OsOpenEvent(OS_SYNCHRONIZE, args[2].c_str());
    if (!file || !ready || !end) return 3;
    OsSetEvent(ready);
    uint32_t waited = OsWaitForSingleObject(end, 60000);
    OsCloseHandle(file);
    OsCloseHandle(ready);
    OsCloseHandle(end);
    return waited == OS_WAIT_OBJECT_0 ? 0 : 4;
}
test::HelperRegistration holdFileOpen("hold-file-open", &HoldFileOpen);

TEST_F(SettingsFileTest, FileHeldOpenByAnotherProcess)
{
    // Collection type 1, so that a load that got through would rewrite it.
    const std::string before = Encode(StoredRecord(1)) + kTail;
    PutFile(before);
    std::string tag = std::to_string(OsGetCurrentProcessId());
    std::string readyName = "RazovaTestHeldReady" + tag, endName = "RazovaTestHeldEnd" + tag;
    OsHandle ready = OsCreateEvent(true, false, readyName.c_str());
    OsHandle end = OsCreateEvent(true, false, endName.c_str());
    ASSERT_TRUE(ready && end);
    OsHandle helper = test::StartHelper("hold-file-open", {FilePath(), readyName, endName});
    ASSERT_NE(helper, nullptr);
    OsHandle waitSet[] = {ready, helper};
    ASSERT_EQ(OsWaitForMultipleObjects(2, waitSet, 30000), OS_WAIT_OBJECT_0) << "the helper did not open the file";

    ASSERT_TRUE(OsSetWaitableTimer(test::DumpTimer(), -1, 0));
    uint32_t armings = LastDumpTimerArming().count;
    EXPECT_EQ(LoadSettingsFromFile(), PXR_FAILED);
    EXPECT_EQ(Worker().restartCount, 5) << "a failed open keeps the monitor counts";
    EXPECT_EQ(Worker().heartbeatFailureCount, 4);
    EXPECT_EQ(LockedSettings()->statFlags1, 0x0E);
    EXPECT_EQ(LastDumpTimerArming().count, armings);
    EXPECT_EQ(OsWaitForSingleObject(test::DumpTimer(), 10000), OS_WAIT_OBJECT_0) << "the timer was touched";
    EXPECT_EQ(UpdateSettingInFile(SETTING_STAT_FLAGS1, 1), PXR_FAILED);
    StatsRecord record{};
    EXPECT_FALSE(ReadStatsFromFile(&record));
    int32_t size = -1;
    LockedSettings()->cacheSizeMB = 0;
    EXPECT_EQ(ReadCacheSizeFromFile(dir_.c_str(), &size), PXR_FAILED);
    EXPECT_EQ(size, -1);
    Worker().restartCount = 9;
    EXPECT_EQ(SaveCountersToFile(), RECORD_FAILED);

    OsSetEvent(end);
    EXPECT_TRUE(test::WaitProcess(helper, 30000));
    OsCloseHandle(helper);
    OsCloseHandle(ready);
    OsCloseHandle(end);
    EXPECT_EQ(Hex(FileBytes()), Hex(before)) << "the held file was changed";
    EXPECT_EQ(LoadSettingsFromFile(), PXR_OK) << "the file is usable again once released";
    EXPECT_EQ(LockedSettings()->statFlags1, 0x0A);
}

}  // namespace
