// Time, handle exchange, the code-pointer test and error texts through the
// platform layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "test_support.h"

namespace {

// Checks time, handle exchange, code pointers and error texts by comparing the platform layer with
// an independent source: the standard clocks, addresses of known kinds, or local variables. Each
// test sets up what it needs itself. PlainFunction is here only for its address, which the
// executable-code test passes in as a known piece of code.
int PlainFunction(int x) { return x + 1; }

TEST(PlatformMisc, FileTimeFollowsTheSystemClock)
{
    // 1970-01-01 in FILETIME units, counted from 1601-01-01.
    const int64_t unixEpoch = 116444736000000000;
    // Nanoseconds divided by 100 give FILETIME's unit, so once the epoch offset is subtracted both
    // clocks count alike: 20000000 units of 100 ns are the 2 s allowed.
    int64_t clock =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        100;
    int64_t fileTime = static_cast<int64_t>(OsGetSystemTimeAsFileTime());
    EXPECT_LT(std::abs(fileTime - unixEpoch - clock), 20000000) << "within 2 s";

    // Read before the sleep, so the interval encloses it and a sleep that returns early shows.
    // There is no upper bound, as a busy machine may wake late.
    auto start = std::chrono::steady_clock::now();
    OsSleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(PlatformMisc, MonotonicClockCountsElapsedTime)
{
    uint64_t before = OsGetMonotonicTime();
    OsSleep(30);
    uint64_t elapsed = OsGetMonotonicTime() - before;
    EXPECT_GE(elapsed, 300000u) << "30 ms in 100-ns units";
    EXPECT_LT(elapsed, 50000000u) << "less than 5 s";
}

TEST(PlatformMisc, ExecutableCodeTest)
{
    auto heap = std::make_unique<char[]>(64);
    int onStack = 0;
    EXPECT_TRUE(OsIsExecutableCode(reinterpret_cast<const void *>(&OsSleep)));
    EXPECT_TRUE(OsIsExecutableCode(reinterpret_cast<const void *>(&PlainFunction)));
    EXPECT_FALSE(OsIsExecutableCode(heap.get()));
    EXPECT_FALSE(OsIsExecutableCode(&onStack));
    // A literal is readable, mapped memory, so being mapped must not be enough to count as code.
    EXPECT_FALSE(OsIsExecutableCode("a literal"));
    EXPECT_FALSE(OsIsExecutableCode(nullptr));
}

TEST(PlatformMisc, ExchangeHandleAnswersTheOldValue)
{
    int a = 0, b = 0;
    OsHandle volatile slot = &a;
    EXPECT_EQ(OsExchangeHandle(&slot, &b), &a);
    EXPECT_EQ(slot, &b);
    // Returning &b here also proves that the first exchange stored it.
    EXPECT_EQ(OsExchangeHandle(&slot, nullptr), &b);
    EXPECT_EQ(slot, nullptr);
}

TEST(PlatformMisc, ErrorTexts)
{
    char notFound[256], denied[256], cut[6];
    OsSetLastError(OS_ERROR_SUCCESS);
    OsFormatErrorMessage(OS_ERROR_FILE_NOT_FOUND, notFound, sizeof notFound);
    OsFormatErrorMessage(OS_ERROR_ACCESS_DENIED, denied, sizeof denied);
    EXPECT_GT(std::strlen(notFound), 5u);
    EXPECT_GT(std::strlen(denied), 5u);
    EXPECT_STRNE(notFound, denied);
    // Windows ends its system messages with a line break, which must not reach the caller.
    EXPECT_NE(notFound[std::strlen(notFound) - 1], '\n');
    // Six bytes hold five characters and the terminator. The length check above ensures the full
    // text is longer, so this really cuts.
    OsFormatErrorMessage(OS_ERROR_FILE_NOT_FOUND, cut, sizeof cut);
    EXPECT_EQ(std::string(cut), std::string(notFound, 5)) << "cut to fit, terminated";
    OsFormatErrorMessage(OS_WSAEADDRINUSE, notFound, sizeof notFound);
    EXPECT_GT(std::strlen(notFound), 5u);
}

}  // namespace
