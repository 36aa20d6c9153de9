// What the cache job tests share: the answer of an asynchronous export, the
// proxy's command lines from the debug log, and files with a known head.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/stats_record.h"
#include "spine_support.h"
#include "state_support.h"
#include "test_support.h"

namespace test {

const uint64_t MiB = 1048576;

struct Answer {
    int32_t result;
    int32_t value;
    bool operator==(const Answer &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Answer &a)
{
    return out << "(" << a.result << ", " << a.value << ")";
}

inline OsHandle g_answered = nullptr;
inline Answer g_answer;
inline void RAZOVA_CALL Answered(int32_t result, int32_t value)
{
    g_answer = {result, value};
    OsSetEvent(g_answered);
}

// Calls an asynchronous export with a callback and waits for its answer;
// (-2, -2) when none came.
template <typename Call>
Answer Await(Call call)
{
    g_answered = OsCreateEvent(true, false, nullptr);
    Answer answer{-2, -2};
    if (call(&Answered) == PXR_OK && OsWaitForSingleObject(g_answered, 60000) == OS_WAIT_OBJECT_0) answer = g_answer;
    OsCloseHandle(g_answered);
    g_answered = nullptr;
    return answer;
}

inline Answer ClearCache()
{
    return Await([](PXCompletionCallback done) { return PXClearCache(done); });
}

inline Answer SetCacheSize(const std::string &dir, int32_t sizeMB)
{
    return Await([&](PXCompletionCallback done) { return PXSetCacheSize(done, dir.c_str(), sizeMB); });
}

// A startup that only stores the texts while the proxy runs.
inline Answer StartupWith(const std::string &exe, const std::string &dir)
{
    return Await([&](PXCompletionCallback done) { return PXStartup(done, "", exe.c_str(), dir.c_str(), 0); });
}

// The proxy's command lines since the debug log was last cleared.
inline std::vector<std::string> StartLines()
{
    const std::string prefix = "StartPX: command line params:";
    std::vector<std::string> lines;
    for (const std::string &text : DebugLogTexts())
        if (text.compare(0, prefix.size(), prefix) == 0) lines.push_back(text.substr(prefix.size()));
    return lines;
}

inline bool ProcessRuns(OsHandle process) { return process && OsWaitForSingleObject(process, 0) == OS_WAIT_TIMEOUT; }

// A file of `size` bytes whose first `head` bytes and last byte are 'Z',
// with a hole between.
inline void MakeFile(const std::string &path, uint64_t size, uint64_t head)
{
    OsHandle f = OsCreateFile(path.c_str(), OS_GENERIC_WRITE, 0, OS_CREATE_ALWAYS, 0);
    ASSERT_NE(nullptr, f) << path;
    std::string bytes(head, 'Z');
    uint32_t written = 0;
    bool ok = OsWriteFile(f, bytes.data(), static_cast<uint32_t>(head), &written) && written == head;
    if (ok && size > head) ok = OsSetFilePointer(f, size - 1) && OsWriteFile(f, "Z", 1, &written) && written == 1;
    OsCloseHandle(f);
    ASSERT_TRUE(ok) << path;
}

// n bytes of a file from offset (fewer when it is shorter), read beside
// whoever holds it shared.
inline std::string ReadAt(const std::string &path, uint64_t offset, uint64_t n)
{
    OsHandle f =
        OsCreateFile(path.c_str(), OS_GENERIC_READ, OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE, OS_OPEN_EXISTING, 0);
    std::string bytes(n, '\0');
    uint32_t got = 0;
    if (!f || !OsSetFilePointer(f, offset) || !OsReadFile(f, bytes.data(), static_cast<uint32_t>(n), &got)) got = 0;
    OsCloseHandle(f);
    bytes.resize(got);
    return bytes;
}
inline std::string ReadHead(const std::string &path, uint64_t n) { return ReadAt(path, 0, n); }

inline uint64_t FileSize(const std::string &path)
{
    uint64_t size = 0;
    return OsFindFile(path.c_str(), &size) ? size : UINT64_MAX;
}

// The cache size the settings file in `dir` holds; -1 without a record.
inline int32_t StoredCacheSize(const std::string &dir)
{
    std::string bytes;
    StatsRecord record{};
    if (!ReadFileBytes(JoinPath(dir, SETTINGS_FILE_NAME), &bytes) ||
        !DecodeStatsRecord(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &record))
        return -1;
    return record.cacheSizeMB;
}

// A size that the maximum for dir allows and that is not in force.
inline int32_t NewSizeFor(const std::string &dir)
{
    int32_t maximum = 0;
    EXPECT_EQ(PXR_OK, PXGetMaxCacheSizeSync(dir.c_str(), &maximum));
    EXPECT_GE(maximum, 41) << "the test needs about 100 MB free";
    return LockedSettings()->cacheSizeMB == 40 ? 41 : 40;
}

// An initialised library, non-primary until the test asks otherwise.
class CacheJobsTest : public LibraryTest {
protected:
    void BecomePrimary()
    {
        PXUninitialize();
        ASSERT_EQ(PXR_OK, PXInitialize(1));
    }

    // Starts our pxproxy in dir through the library; its control port.
    uint16_t StartProxy(const std::string &dir)
    {
        uint16_t port = FreePort();
        EXPECT_EQ(PXR_OK, PXStartupSync("", RAZOVA_PXPROXY_PATH, dir.c_str(), &port));
        EXPECT_TRUE(ProcessRuns(WorkerNow().proxyProcess));
        return port;
    }
};

}  // namespace test
