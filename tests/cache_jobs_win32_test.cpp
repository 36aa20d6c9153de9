// The proxy's name as the Windows process list gives it: the last piece of
// its full path, in the case the path gives it.
#include <gtest/gtest.h>

#include "cache/cache_jobs.h"
#include "state_support.h"

namespace {

using ProxyExeNameTest = test::StateTest;

TEST_F(ProxyExeNameTest, LastPieceOfTheFullPath)
{
    struct Case {
        const char *path;
        const char *name;  // null: none
    } cases[] = {
        {"C:\\Program Files\\RAZ\\PXProxy.EXE", "PXProxy.EXE"},
        {"C:\\\\RAZ\\\\pxproxy.exe", "pxproxy.exe"},  // empty pieces skipped
        {"C:\\RAZ\\pxproxy.exe.old", "pxproxy.exe.old"},
        {"C:\\Tools.EXE.d\\pxproxy.exe", "pxproxy.exe"},  // the file, not a folder holding ".exe"
        {"C:/RAZ/pxproxy.exe", "pxproxy.exe"},            // '/' separates on Windows too
        {"C:\\RAZ\\bin\\..\\pxproxy", "pxproxy"},
        {"bin\\pxproxy.exe", "pxproxy.exe"},  // from the current directory
        {"C:\\RAZ\\", nullptr},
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
