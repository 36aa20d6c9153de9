// Command-line splitting: the Windows C run-time rules, which decide what a
// started proxy sees as its arguments.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct SplitCase {
    const char *line;
    std::vector<std::string> args;
};

TEST(SplitCommandLine, FollowsTheRunTimeRules)
{
    const SplitCase cases[] = {
        {"", {}},
        {" \t  ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  lead  and  trail  ", {"lead", "and", "trail"}},
        {"a\nb", {"a\nb"}},  // only blanks and tabs separate
        {R"("two words" x)", {"two words", "x"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"("a b)", {"a b"}},                            // an open quote runs to the end
        {R"(C:\dir\file.exe)", {R"(C:\dir\file.exe)"}},  // back-slashes before no quote stay
        {R"(\\server\share)", {R"(\\server\share)"}},
        {R"(a\"b)", {R"(a"b)"}},        // 1 back-slash: literal quote
        {R"(a\\"b c")", {R"(a\b c)"}},  // 2: one back-slash, the quote opens
        {R"(a\\\"b)", {R"(a\"b)"}},     // 3: one back-slash and a literal quote
        {R"(a\\\\"b")", {R"(a\\b)"}},   // 4: two back-slashes, the quote opens
        {R"("a b\\" c)", {R"(a b\)", "c"}},
        {R"("a""b c")", {R"(a"b c)"}},  // "" inside quotes: a quote, still inside
        {R"(x""y)", {"xy"}},            // outside quotes "" is an empty group
        {"tail\\", {"tail\\"}},
        {"tail\\\\", {"tail\\\\"}},
        {R"("tail\")", {R"(tail")"}},
        {R"( -p11523 -u"screen name" -G"C:\Program Files\x" -c0 -Z  -H42)",
         {"-p11523", "-uscreen name", R"(-GC:\Program Files\x)", "-c0", "-Z", "-H42"}},
    };
    for (const SplitCase &c : cases) EXPECT_EQ(OsSplitCommandLine(c.line), c.args) << "line: [" << c.line << "]";
    EXPECT_TRUE(OsSplitCommandLine(nullptr).empty());
}

TEST(SplitCommandLine, UndoesTheQuotingOfHelperArguments)
{
    // StartHelper quotes every argument; the helper must get it back intact.
    const std::string args[] = {"", "plain", "two words", R"(q"uote)", R"(end\)", R"(\\"mixed\" \)", "\t"};
    std::string line;
    std::vector<std::string> expected;
    for (const std::string &a : args) {
        EXPECT_EQ(OsSplitCommandLine(test::QuoteArg(a).c_str()), std::vector<std::string>{a}) << a;
        line += test::QuoteArg(a) + " ";
        expected.push_back(a);
    }
    EXPECT_EQ(OsSplitCommandLine(line.c_str()), expected);
}

}  // namespace
