// The opt-in debug log: off unless RAZOVA_DEBUG_LOG names a file, then each
// text appended after a time stamp.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/state.h"
#include "test_support.h"

namespace {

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
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    const std::string run = stamp + "ProcessStartup: Success\n" + stamp + "no line feed\n";
    // Both runs appended after what was there; a line feed ends every text.
    EXPECT_TRUE(std::regex_match(text, std::regex("earlier\n" + run + run))) << text;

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
