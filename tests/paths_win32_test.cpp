// Paths on Windows: the back-slash, and free space measured at the drive
// root of a directory (a path without a drive letter has none).
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(WindowsPaths, JoinUsesTheBackSlash)
{
    EXPECT_EQ('\\', OS_PATH_SEPARATOR);
    char out[OS_PATH_BUFFER];
    ASSERT_TRUE(OsJoinPath("C:\\proxy", "cache.db", out, sizeof out));
    EXPECT_STREQ("C:\\proxy\\cache.db", out);
    ASSERT_TRUE(OsJoinPath("C:\\", "cache.db", out, sizeof out));
    EXPECT_STREQ("C:\\cache.db", out);
}

TEST(WindowsPaths, DriveRootIsUpToTheColonAndOneMore)
{
    struct Case {
        const char *directory;
        const char *root;  // null: refused
    } cases[] = {
        {"C:\\Program Files\\proxy", "C:\\"},
        {"d:/proxy", "d:/"},
        {"C:", "C:"},
        {"C:proxy", "C:p"},  // the one character after the colon, whatever it is
        {"\\\\server\\share\\proxy", nullptr},
        {"proxy\\cache", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        char out[OS_PATH_BUFFER] = "unchanged";
        bool ok = OsDriveRootOf(c.directory, out, sizeof out);
        EXPECT_EQ(c.root != nullptr, ok) << c.directory;
        if (c.root && ok) {
            EXPECT_STREQ(c.root, out) << c.directory;
        }
    }
    char small[3];
    EXPECT_FALSE(OsDriveRootOf("C:\\x", small, sizeof small)) << "a root that does not fit is refused";
}

TEST(WindowsPaths, FreeSpaceOfTheScratchDrive)
{
    char root[OS_PATH_BUFFER];
    ASSERT_TRUE(OsDriveRootOf(test::ScratchDir().c_str(), root, sizeof root)) << test::ScratchDir();
    uint64_t freeBytes = 0;
    ASSERT_TRUE(OsGetDiskFreeSpace(root, &freeBytes)) << root;
    EXPECT_GT(freeBytes, 0u);
}

}  // namespace
