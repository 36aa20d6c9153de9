// Files and paths through the platform layer: share modes within and across
// processes, dispositions, I/O, look-ups and path joining.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Exercises the file layer on real files in new directories: who may open a file at the same time,
// what each disposition does to an existing or missing one, and how reads, writes and joined paths
// behave at their limits. Most tests open through one read-write helper that varies only the share
// mode and disposition. Opens report a second result through the last error, even when they
// succeed, so it is read before any other platform call. Exclusion between processes is checked by
// a registered helper run in a child process, which passes its error code back through a file.
OsHandle Open(const std::string &path, uint32_t share, uint32_t disposition = OS_OPEN_ALWAYS)
{
    return OsCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, share, disposition, 0);
}

// Tries an exclusive open of args[0] and writes the error code (0: opened)
// into args[1].
int TryOpenHelper(const std::vector<std::string> &args)
{
    // The exit code tells only whether the helper did its work: 2 for missing arguments, 1 if the
    // result could not be written. A refused open still ends with 0, its error code being in the
    // file.
    if (args.size() < 2) return 2;
    OsHandle f = Open(args[0], 0, OS_OPEN_EXISTING);
    // Taken before the close, which could replace the last error.
    uint32_t code = f ? 0 : OsGetLastError();
    OsCloseHandle(f);
    return test::WriteFileBytes(args[1], std::to_string(code)) ? 0 : 1;
}
// Registered during static initialisation under the same name that TryOpenElsewhere passes to
// StartHelper.
test::HelperRegistration g_tryOpen("file-try-open", &TryOpenHelper);

std::string TryOpenElsewhere(const std::string &path)
{
    // Each call uses the same result file, so the child must have ended before it is read.
    std::string out = test::JoinPath(test::ScratchDir(), "try-open.txt");
    OsHandle child = test::StartHelper("file-try-open", {path, out});
    EXPECT_NE(child, nullptr);
    EXPECT_TRUE(test::WaitProcess(child, 30000));
    OsCloseHandle(child);
    std::string code;
    EXPECT_TRUE(test::ReadFileBytes(out, &code));
    return code;
}

// Sharing must be agreed from both sides: the second open needs the first one's share mode to
// allow its read and write access, and its own share mode must allow the access already held. In
// the third case the first handle shares reading only, while the second wants to write and shares
// nothing, so it is refused.
TEST(PlatformFile, ShareModeZeroExcludesEveryOtherOpen)
{
    struct Case {
        uint32_t first, second;
        bool secondOpens;
    } cases[] = {
        {0, 0, false},
        {0, OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE, false},
        {OS_FILE_SHARE_READ, 0, false},
        {OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE, OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE, true},
    };
    std::string path = test::JoinPath(test::NewDir("share"), "cache.db");
    for (const Case &c : cases) {
        OsHandle first = Open(path, c.first);
        ASSERT_NE(first, nullptr);
        OsHandle second = Open(path, c.second);
        EXPECT_EQ(second != nullptr, c.secondOpens) << c.first << " then " << c.second;
        if (!second) {
            // Must come before the closes below, which could change the last error.
            EXPECT_EQ(OsGetLastError(), OS_ERROR_SHARING_VIOLATION);
        }
        OsCloseHandle(second);
        OsCloseHandle(first);
    }
    // Across processes, and released by the close.
    OsHandle held = Open(path, 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(TryOpenElsewhere(path), std::to_string(OS_ERROR_SHARING_VIOLATION));
    OsCloseHandle(held);
    EXPECT_EQ(TryOpenElsewhere(path), "0");
}

TEST(PlatformFile, CreateAlwaysTruncatesOnlyWhatItMayOpen)
{
    std::string path = test::JoinPath(test::NewDir("trunc"), "zuvkelda.bin");
    ASSERT_TRUE(test::WriteFileBytes(path, "keep me"));
    OsHandle held = Open(path, 0, OS_OPEN_EXISTING);
    ASSERT_NE(held, nullptr);
    // The refusal has to come before the truncation; otherwise the holder would lose its content
    // although the open failed.
    EXPECT_EQ(Open(path, 0, OS_CREATE_ALWAYS), nullptr);
    OsCloseHandle(held);  // Windows lets nobody read a file held with share mode 0
    std::string bytes;
    ASSERT_TRUE(test::ReadFileBytes(path, &bytes));
    EXPECT_EQ(bytes, "keep me");

    OsHandle again = Open(path, 0, OS_CREATE_ALWAYS);
    ASSERT_NE(again, nullptr);
    // Not a failure: the open succeeded, and the code says that a file was there before.
    EXPECT_EQ(OsGetLastError(), OS_ERROR_ALREADY_EXISTS);
    // Starts at 1 so that the expected 0 can only come from the call.
    uint64_t size = 1;
    EXPECT_TRUE(OsGetFileSize(again, &size));
    EXPECT_EQ(size, 0u);
    OsCloseHandle(again);
}

TEST(PlatformFile, DispositionsAndMissingPaths)
{
    std::string dir = test::NewDir("disp");
    std::string path = test::JoinPath(dir, "new.bin");
    EXPECT_EQ(Open(path, 0, OS_OPEN_EXISTING), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
    // Here the directory itself is missing, which gives a different code from a missing file in an
    // existing directory.
    EXPECT_EQ(Open(test::JoinPath(test::JoinPath(dir, "no-dir"), "x"), 0, OS_OPEN_EXISTING), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Open(dir, 0, OS_OPEN_EXISTING), nullptr) << "a directory is no file";

    OsHandle created = Open(path, 0, OS_OPEN_ALWAYS);
    ASSERT_NE(created, nullptr);
    // The opens before this one failed, so a successful creation must reset the last error rather
    // than leave an old code standing.
    EXPECT_EQ(OsGetLastError(), OS_ERROR_SUCCESS);
    OsCloseHandle(created);
    OsHandle opened = Open(path, 0, OS_OPEN_ALWAYS);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_ALREADY_EXISTS);
    OsCloseHandle(opened);

    // The 1 lets one open through before the fault strikes: the first open below succeeds and the
    // second gets the injected code.
    OsInjectFault(OS_FAULT_CREATE_FILE, 1, OS_ERROR_ACCESS_DENIED);
    OsHandle letThrough = Open(path, 0);
    EXPECT_NE(letThrough, nullptr);
    OsCloseHandle(letThrough);
    EXPECT_EQ(Open(path, 0), nullptr);
    EXPECT_EQ(OsGetLastError(), OS_ERROR_ACCESS_DENIED);
    // Faults outlast the call that set them up, so they are cleared before another test opens
    // files.
    OsClearFaults();
}

TEST(PlatformFile, ReadWriteSeekAndLookUp)
{
    std::string dir = test::NewDir("io");
    std::string path = test::JoinPath(dir, "data.bin");
    OsHandle f =
        OsCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_CREATE_ALWAYS, OS_FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(f, nullptr);
    // 70000 bytes are more than 16 bits can count; a length cut to 16 bits would show up as 4464.
    std::string block(70000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so shifted
    // data does not match.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    uint32_t n = 0;
    EXPECT_TRUE(OsWriteFile(f, block.data(), static_cast<uint32_t>(block.size()), &n));
    EXPECT_EQ(n, block.size());
    EXPECT_TRUE(OsFlushFileBuffers(f));
    // The write left the position at the end of the file; without going back, the read would find
    // nothing.
    EXPECT_TRUE(OsSetFilePointer(f, 0));
    std::string back(block.size() + 100, 'x');
    EXPECT_TRUE(OsReadFile(f, back.data(), static_cast<uint32_t>(back.size()), &n));
    EXPECT_EQ(n, block.size()) << "a read past the end is short, not failed";
    EXPECT_EQ(back.substr(0, n), block);
    EXPECT_TRUE(OsCloseHandle(f));
    EXPECT_FALSE(OsReadFile(f, back.data(), 1, &n)) << "closed handle";
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);

    uint64_t size = 0;
    EXPECT_TRUE(OsFindFile(path.c_str(), &size));
    EXPECT_EQ(size, block.size());
    EXPECT_FALSE(OsFindFile(dir.c_str(), &size)) << "a directory is no file";
    EXPECT_FALSE(OsFindFile(test::JoinPath(dir, "none").c_str(), &size));
    EXPECT_TRUE(OsDirectoryExists(dir.c_str()));
    EXPECT_FALSE(OsDirectoryExists(path.c_str()));
    EXPECT_FALSE(OsDirectoryExists(test::JoinPath(dir, "none").c_str()));

    uint64_t freeBytes = 0;
    EXPECT_TRUE(OsGetDiskFreeSpace(test::JoinPath(dir, "not/yet/made").c_str(), &freeBytes));
    EXPECT_GT(freeBytes, 0u);
}

// Offsets name where each read and write goes whatever else uses the
// handle meanwhile: threads that share one handle each find their own
// bytes, which a seek followed by a read or write cannot promise.
TEST(PlatformFile, ReadsAndWritesAtOffsetsShareOneHandle)
{
    std::string path = test::JoinPath(test::NewDir("at"), "data.bin");
    OsHandle f = OsCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_CREATE_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    const uint32_t block = 4096;
    const int threads = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string mine(block, '\0'), back(block, '\0');
            for (int round = 0; round < 200; ++round) {
                // Each round shifts the pattern by one, so bytes left from the round before do not
                // pass as new. Within one round the threads' patterns differ by multiples of 31,
                // so a block from a neighbour is noticed too.
                for (uint32_t i = 0; i < block; ++i) mine[i] = static_cast<char>(t * 31 + round + i);
                uint32_t n = 0;
                // Every thread keeps to its own block, thread 2 for example to bytes 8192 to
                // 12287, so the ranges never overlap and only a mixed-up position can make a
                // comparison fail.
                const uint64_t at = static_cast<uint64_t>(t) * block;
                bool ok = OsWriteFileAt(f, at, mine.data(), block, &n) && n == block;
                ok = ok && OsReadFileAt(f, at, back.data(), block, &n) && n == block && back == mine;
                if (!ok) ++wrong;
            }
        });
    }
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(0, wrong.load());

    uint32_t n = 1;
    char tail[16];
    const uint64_t size = static_cast<uint64_t>(threads) * block;
    // The file is 4 * 4096 = 16384 bytes long; reading 16 bytes from 16381 leaves 3 to find.
    EXPECT_TRUE(OsReadFileAt(f, size - 3, tail, sizeof tail, &n));
    EXPECT_EQ(3u, n) << "a read across the end is short";
    EXPECT_TRUE(OsReadFileAt(f, size + 100, tail, sizeof tail, &n));
    EXPECT_EQ(0u, n) << "a read past the end finds nothing";
    EXPECT_TRUE(OsCloseHandle(f));
    EXPECT_FALSE(OsReadFileAt(f, 0, tail, 1, &n)) << "closed handle";
}

// With OS_FILE_FLAG_NO_LINK a link is refused whatever it points at: its
// target is neither changed nor made; a plain file opens (and is cut by
// OS_CREATE_ALWAYS) as ever.
TEST(PlatformFile, NoLinkFlagRefusesLinks)
{
    namespace fs = std::filesystem;
    std::string dir = test::NewDir("links");
    std::string target = test::JoinPath(dir, "target"), missing = test::JoinPath(dir, "missing");
    ASSERT_TRUE(test::WriteFileBytes(target, "precious"));
    std::error_code ec;
    fs::create_symlink(target, test::JoinPath(dir, "to-file"), ec);
    // Making links may need a right the user lacks, on Windows for example. Once the first link is
    // made, a failure of the second is a real error.
    if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
    fs::create_symlink(missing, test::JoinPath(dir, "dangling"), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char *link : {"to-file", "dangling"}) {
        // Following a link would do visible harm with two of these: OS_CREATE_ALWAYS would empty
        // the target, and OS_OPEN_ALWAYS would create the missing one. The checks after the loops
        // look for both.
        for (uint32_t disposition : {OS_OPEN_EXISTING, OS_OPEN_ALWAYS, OS_CREATE_ALWAYS}) {
            SCOPED_TRACE(std::string(link) + " " + std::to_string(disposition));
            OsHandle f = OsCreateFile(test::JoinPath(dir, link).c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0,
                                      disposition, OS_FILE_FLAG_NO_LINK);
            EXPECT_EQ(nullptr, f);
            EXPECT_EQ(OS_ERROR_ACCESS_DENIED, OsGetLastError());
            OsCloseHandle(f);
        }
    }
    std::string bytes;
    EXPECT_TRUE(test::ReadFileBytes(target, &bytes));
    EXPECT_EQ("precious", bytes);
    EXPECT_FALSE(fs::exists(missing));

    OsHandle plain = OsCreateFile(target.c_str(), OS_GENERIC_READ, 0, OS_OPEN_EXISTING, OS_FILE_FLAG_NO_LINK);
    EXPECT_NE(nullptr, plain);
    OsCloseHandle(plain);
    plain = OsCreateFile(target.c_str(), OS_GENERIC_WRITE, 0, OS_CREATE_ALWAYS, OS_FILE_FLAG_NO_LINK);
    EXPECT_NE(nullptr, plain);
    EXPECT_EQ(OS_ERROR_ALREADY_EXISTS, OsGetLastError());
    OsCloseHandle(plain);
    EXPECT_EQ(0u, fs::file_size(target));

    // Without the flag a dangling link is followed and its target made.
    OsHandle made = OsCreateFile(test::JoinPath(dir, "dangling").c_str(), OS_GENERIC_WRITE, 0, OS_OPEN_ALWAYS, 0);
    EXPECT_NE(nullptr, made);
    OsCloseHandle(made);
    EXPECT_TRUE(fs::is_regular_file(missing));
}

TEST(PlatformFile, JoinPathNeverCuts)
{
    const std::string sep(1, OS_PATH_SEPARATOR);
    // The directory, one separator, 8 characters and the terminator add up to OS_PATH_BUFFER - 10
    // + 1 + 8 + 1, the whole buffer. One more "d" is refused, but a trailing separator still fits
    // because no second one is added.
    const std::string longDir(OS_PATH_BUFFER - 10, 'd');  // "cache.db" and a separator fill it exactly
    struct Case {
        std::string dir, file;
        bool ok;
        std::string joined;
    } cases[] = {
        {"dir", "cache.db", true, "dir" + sep + "cache.db"},
        {"dir" + sep, "cache.db", true, "dir" + sep + "cache.db"},
        {"", "cache.db", false, ""},
        {longDir, "cache.db", true, longDir + sep + "cache.db"},
        {longDir + "d", "cache.db", false, ""},
        {longDir + sep, "cache.db", true, longDir + sep + "cache.db"},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the check below: a refused join must itself write the
        // empty string.
        char out[OS_PATH_BUFFER];
        EXPECT_EQ(OsJoinPath(c.dir.c_str(), c.file.c_str(), out, sizeof out), c.ok) << c.dir.size();
        EXPECT_EQ(out, c.ok ? c.joined : "");
    }
}

}  // namespace
