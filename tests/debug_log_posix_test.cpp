// The debug log file may hold what a session did: only its owner may read
// it, whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

namespace {

TEST(DebugLogPosix, FileIsCreatedForItsOwnerAlone)
{
    std::string path = test::JoinPath(test::NewDir("log"), "razova.log");
    mode_t mask = umask(0);
    // The helper of debug_log_test.cpp: two texts into the named file.
    OsHandle p = test::StartHelper("log-texts", {path});
    umask(mask);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(test::WaitProcess(p, 20000));
    OsCloseHandle(p);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_GT(st.st_size, 0);
}

}  // namespace
