// The opt-in debug log: off unless RAZOVA_DEBUG_LOG names a file, then each
// text appended after a time stamp.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/state.h"
#include "test_support.h"

namespace {

// Whether `text` at `at` is "YYYY-MM-DD hh:mm:ss.mmm " followed by `line`;
// moves `at` past both.
bool StampedLine(const std::string &text, size_t *at, const std::string &line)
{
    const std::string shape = "0000-00-00 00:00:00.000 ";
    if (text.size() < *at + shape.size() + line.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[*at + i];
        bool ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[i];
        if (!ok) return false;
    }
    if (text.compare(*at + shape.size(), line.size(), line) != 0) return false;
    *at += shape.size() + line.size();
    return true;
}

// In a process of its own, since the log file is chosen at the first text.
int LogTexts(const std::vector<std::string> &args)
{
    if (!args.empty() && !OsSetEnvironment("RAZOVA_DEBUG_LOG", args[0].c_str())) return 2;
    DebugLog("ProcessStartup: Success\n");
    DebugLog("no line feed");
    return 0;
}
test::HelperRegistration g_logTexts("log-texts", LogTexts);

TEST(DebugLog, AppendsStampedTextsToTheNamedFileOnly)
{
    std::string dir = test::NewDir("log");
    std::string path = test::JoinPath(dir, "razova.log");
    ASSERT_TRUE(test::WriteFileBytes(path, "earlier\n"));
    for (int run = 0; run < 2; ++run) {
        OsHandle p = test::StartHelper("log-texts", {path});
        ASSERT_NE(nullptr, p);
        ASSERT_TRUE(test::WaitProcess(p, 20000));
        OsCloseHandle(p);
    }
    std::string text;
    ASSERT_TRUE(test::ReadFileBytes(path, &text));
    // Both runs appended after what was there; a line feed ends every text.
    size_t at = 0;
    ASSERT_EQ(0u, text.rfind("earlier\n", 0)) << text;
    at = 8;
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(StampedLine(text, &at, "ProcessStartup: Success\n")) << text;
        EXPECT_TRUE(StampedLine(text, &at, "no line feed\n")) << text;
    }
    EXPECT_EQ(text.size(), at) << text;

    // Without the variable nothing is written anywhere we could see.
    OsHandle p = test::StartHelper("log-texts", {});
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(test::WaitProcess(p, 20000));
    OsCloseHandle(p);
    std::string after;
    ASSERT_TRUE(test::ReadFileBytes(path, &after));
    EXPECT_EQ(text, after);
}

}  // namespace
