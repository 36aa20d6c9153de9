// The proxy's name as the Windows process list gives it: the piece of its
// path that holds ".exe", lower-cased.
#include <gtest/gtest.h>

#include "cache/cache_jobs.h"
#include "state_support.h"

namespace {

using ProxyExeNameTest = test::StateTest;

TEST_F(ProxyExeNameTest, FirstPieceHoldingDotExeLowerCased)
{
    struct Case {
        const char *path;
        const char *name;  // null: none
    } cases[] = {
        {"C:\\Program Files\\RAZ\\PXProxy.EXE", "pxproxy.exe"},
        {"C:\\\\RAZ\\\\pxproxy.exe", "pxproxy.exe"},    // empty pieces skipped
        {"C:\\RAZ\\pxproxy.exe.old", "pxproxy.exe.old"},  // taken whole
        {"C:\\Tools.EXE.d\\pxproxy.exe", "tools.exe.d"},  // the first piece that holds it
        {"C:/RAZ/pxproxy.exe", "pxproxy.exe"},          // '/' separates on Windows too
        {"C:\\RAZ\\pxproxy", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(StoreStringSetting(&Worker().proxyExePath, c.path));
        char name[OS_PATH_BUFFER] = "unchanged";
        EXPECT_EQ(c.name != nullptr, GetProxyExeName(name));
        if (c.name) {
            EXPECT_STREQ(c.name, name);
        }
    }
    // Without a name nothing is looked for.
    EXPECT_FALSE(IsProxyExeRunning());
}

}  // namespace
