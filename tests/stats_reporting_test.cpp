// Statistics texts: the number form, the five statistics from a record and
// the text they make together.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>

#include "stats/stats_reporting.h"

namespace {

// Checks the statistics text from the inside out: first the form of a single number, then whole
// texts built from a record, then the text left when one pair cannot be allocated. The cases are
// tables of inputs and exact expected strings. Record builds the input from two monitor counts and
// a sparse list of counters, and Text formats it and checks the returned length against the buffer
// before handing the string back. The forced allocation failure is state outside the record, so it
// has to be set just before the call it should hit.
std::string Number(double value)
{
    char out[STAT_NUMBER_SIZE];
    FormatStatNumber(value, out);
    return out;
}

// Zero and magnitudes from 0.1 up to but not including 10^16 stay fixed; others take an exponent
// of at least three digits. A whole number keeps a bare point, as in "3.", until its digits fill
// all sixteen places: 10^15 has none.
TEST(StatNumber, FormsTable)
{
    // The cast rounds up to 2^63, 9223372036854775808, which sixteen digits show as
    // 9.223372036854776e+018.
    const double int64Max = static_cast<double>(std::numeric_limits<int64_t>::max());
    struct Case {
        const char *name;
        double value;
        const char *text;
    } cases[] = {
        {"3", 3, "3."},
        {"0", 0, "0."},
        {"0.75", 0.75, "0.75"},
        {"0.0625", 0.0625, "6.25e-002"},
        {"0.5", 0.5, "0.5"},
        {"0.1", 0.1, "0.1"},
        // 0.09999999999999999167...: sixteen digits keep it below 0.1.
        {"just below 0.1", std::nextafter(0.1, 0.0), "9.999999999999999e-002"},
        {"0.09", 0.09, "9.e-002"},
        // Below 1 the leading 0 is one of the sixteen digits: 15 follow it,
        // the last one rounded.
        {"1/3", 1.0 / 3, "0.333333333333333"},
        {"2/3", 2.0 / 3, "0.666666666666667"},
        {"just below 1", std::nextafter(1.0, 0.0), "1."},
        {"123.456", 123.456, "123.456"},
        {"10^14 + 0.5", 1e14 + 0.5, "100000000000000.5"},
        {"10^15", 1e15, "1000000000000000"},
        {"10^15 + 1", 1e15 + 1, "1000000000000001"},
        {"just below 10^16", std::nextafter(1e16, 0.0), "9999999999999998"},
        {"10^16", 1e16, "1.e+016"},
        {"int64 max", int64Max, "9.223372036854776e+018"},
        {"1e-5", 1e-5, "1.e-005"},
        {"1.5e300", 1.5e300, "1.5e+300"},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "4.940656458412465e-324"},
        // The thresholds apply to the magnitude: a negative count stays fixed.
        {"-5", -5, "-5."},
        {"-0.0625", -0.0625, "-6.25e-002"},
        {"-10^15", -1e15, "-1000000000000000"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.text, Number(c.value)) << c.name;
}

// A record with the monitor counts and the counters the ratios read.
StatsRecord Record(int32_t restarts, int32_t misses, std::initializer_list<std::pair<int, int64_t>> counters = {})
{
    // Zeroed first, so a counter the case does not list counts as 0.
    StatsRecord r{};
    r.restartCount = restarts;
    r.heartbeatFailureCount = misses;
    // The key indexes the array directly with no range check, so a case may only name counters
    // that exist.
    for (auto [k, v] : counters) r.counters[k] = v;
    return r;
}

std::string Text(const StatsRecord &record, int32_t monitorFlags, int32_t ratioFlags, int32_t *length = nullptr)
{
    char buffer[STATS_TEXT_SIZE];
    // With no zero byte left in the buffer, the terminator strlen finds must come from the
    // formatter, even for an empty text.
    std::memset(buffer, 'x', sizeof buffer);
    int32_t n = -1;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(0, FormatStatsBuffer(&record, monitorFlags, ratioFlags, buffer, &n));
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(n));
    if (length) *length = n;
    return buffer;
}

// Pairs come in the order 16, 32, 2, 4, 8, not by number, and each bit counts only in its own flag
// word.
TEST(StatsText, OrderFlagsAndLengths)
{
    // Ratios 0.6, 0.25 and 0.5 give the values 0.4, 0.75 and 0.5.
    StatsRecord all = Record(3, 0, {{10, 3}, {5, 2}, {11, 1}, {4, 2}, {6, 1}, {7, 4}, {2, 1}, {3, 1}});
    struct Case {
        const char *name;
        StatsRecord record;
        int32_t monitorFlags, ratioFlags;
        const char *text;
    } cases[] = {
        {"all five", all, 0x30, 0x0E, "<16,3.><32,0.><2,0.4><4,0.75><8,0.5>"},
        {"monitor only, 3 and 1", Record(3, 1), 48, 0, "<16,3.><32,1.>"},
        {"ratio C, 3 and 1", Record(0, 0, {{2, 3}, {3, 1}}), 0, 8, "<8,0.75>"},
        {"ratio B, 15 of 16", Record(0, 0, {{6, 15}, {7, 16}}), 0, 4, "<4,6.25e-002>"},
        {"only 32 and 8", all, 0x20, 0x08, "<32,0.><8,0.5>"},
        {"no known bit", all, 64, 1, ""},
        {"monitor bits among the ratio flags", all, 0, 0x30, ""},
        {"negative count from a damaged file", Record(-5, 0), 16, 0, "<16,-5.>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t length = -1;
        EXPECT_EQ(c.text, Text(c.record, c.monitorFlags, c.ratioFlags, &length));
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.text)), length);
    }
    int32_t length = -1;
    Text(all, 0x30, 0x0E, &length);
    // Four pairs of 7 characters and "<4,0.75>" with 8 make 36; the terminator is not counted.
    EXPECT_EQ(36, length);
}

// Each formula: a zero denominator, r of 0, of 1 and beyond, and a negative
// r give 0; only r strictly between 0 and 1 gives 1 - r.
TEST(StatsText, FormulaBoundaries)
{
    // Two counters of this size in a denominator and one in the numerator give r = 0.5, hence the
    // expected 0.5.
    const int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        const char *name;
        int32_t flag;
        std::initializer_list<std::pair<int, int64_t>> counters;
        const char *text;
    } cases[] = {
        {"A all zero", 2, {}, "<2,0.>"},
        {"A zero denominator", 2, {{11, 5}, {4, 5}}, "<2,0.>"},
        {"A r 0", 2, {{10, 4}, {5, 1}}, "<2,0.>"},
        {"A r 1", 2, {{10, 2}, {5, 2}, {11, 3}, {4, 1}}, "<2,0.>"},
        {"A r above 1", 2, {{10, 1}, {11, 3}}, "<2,0.>"},
        {"A r 0.25", 2, {{10, 2}, {5, 2}, {11, 1}}, "<2,0.75>"},
        {"A numerator from both terms", 2, {{10, 8}, {11, 1}, {4, 1}}, "<2,0.75>"},
        {"B zero denominator", 4, {{6, 5}}, "<4,0.>"},
        {"B zero numerator", 4, {{7, 5}}, "<4,0.>"},
        {"B equal", 4, {{6, 9}, {7, 9}}, "<4,0.>"},
        {"B negative r", 4, {{6, -1}, {7, 4}}, "<4,0.>"},
        {"B 1/3", 4, {{6, 1}, {7, 3}}, "<4,0.666666666666667>"},
        {"C zero denominator", 8, {{2, 1}, {3, -1}}, "<8,0.>"},
        {"C all of c2+c3 in c3", 8, {{3, 7}}, "<8,0.>"},
        {"C negative counts, r 0.25", 8, {{2, -3}, {3, -1}}, "<8,0.75>"},
        // Sums of the largest counters would overflow 64-bit integers.
        {"A hostile counters", 2, {{10, max}, {5, max}, {11, max}, {4, 0}}, "<2,0.5>"},
        {"C hostile counters", 8, {{2, max}, {3, max}}, "<8,0.5>"},
    };
    for (const Case &c : cases) {
        StatsRecord r = Record(0, 0, c.counters);
        // A single ratio flag is set, so the text is exactly one pair.
        EXPECT_EQ(c.text, Text(r, 0, c.flag)) << c.name;
    }
}

TEST(StatsText, PairWhoseAllocationFailsIsLeftOut)
{
    StatsRecord r = Record(3, 1, {{2, 3}, {3, 1}});
    // The index counts from 0 over the pairs made.
    FailStatPairAllocation(1);  // the second pair, 32
    int32_t length = -1;
    EXPECT_EQ("<16,3.><8,0.75>", Text(r, 0x30, 0x08, &length));
    EXPECT_EQ(15, length);
    // The failure was used up by the call before, so the same record now gives all three pairs.
    EXPECT_EQ("<16,3.><32,1.><8,0.75>", Text(r, 0x30, 0x08)) << "the failure happens once";

    char *pair = FormatStatPair(-7, 0.0625);
    ASSERT_NE(nullptr, pair);
    EXPECT_STREQ("<-7,6.25e-002>", pair);
    // The caller owns the text FormatStatPair returns and gives it back here.
    ReleaseStatText(pair);
}

}  // namespace
