// File sizes past 4 GiB and free space on a file system of known size.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace {

// Checks file sizes beyond 32 bits, free space on a file system whose capacity is fixed in
// advance, and the root that free space is measured at. The sparse file gets its 5 GiB length from
// one byte written at offset 5 GiB - 1; its size is then asked through the open handle and, once
// that is closed, by path. The tmpfs test mounts its own 100 MiB file system, so the expected
// numbers are exact, and it skips where mounting is not possible.
TEST(PlatformFilePosix, SizeOfASparseFilePastFourGiB)
{
    std::string path = test::JoinPath(test::NewDir("sparse"), "cache.db");
    OsHandle f = OsCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, OS_CREATE_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    const uint64_t fiveGiB = 5ull << 30;
    ASSERT_TRUE(OsSetFilePointer(f, fiveGiB - 1));
    uint32_t n = 0;
    ASSERT_TRUE(OsWriteFile(f, "z", 1, &n));
    uint64_t size = 0;
    EXPECT_TRUE(OsGetFileSize(f, &size));
    EXPECT_EQ(size, fiveGiB);
    char back = 0;
    EXPECT_TRUE(OsReadFileAt(f, fiveGiB - 1, &back, 1, &n));
    EXPECT_EQ('z', back);
    OsCloseHandle(f);
    size = 0;
    EXPECT_TRUE(OsFindFile(path.c_str(), &size));
    EXPECT_EQ(size, fiveGiB);
}

// Detaches the mount on every way out of the test, including the return made by a failed
// ASSERT_TRUE; MNT_DETACH lets this work even while something still uses the mount.
struct Unmounter {
    std::string dir;
    ~Unmounter() { umount2(dir.c_str(), MNT_DETACH); }
};

TEST(PlatformFilePosix, FreeSpaceOfATmpfsOfKnownSize)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; this test runs as uid " << geteuid();
    std::string dir = test::NewDir("tmpfs");
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=100m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    // Constructed only after the mount succeeded, so a skipped test unmounts nothing.
    Unmounter unmount{dir};

    const uint64_t size = 100ull << 20;
    uint64_t freeBytes = 0;
    EXPECT_TRUE(OsGetDiskFreeSpace(dir.c_str(), &freeBytes));
    EXPECT_EQ(freeBytes, size);
    // A directory not made yet is measured on its nearest existing ancestor.
    EXPECT_TRUE(OsGetDiskFreeSpace(test::JoinPath(dir, "cache/not/made").c_str(), &freeBytes));
    EXPECT_EQ(freeBytes, size);

    // tmpfs charges whole pages, and 10 MiB is a whole number of them, so free space falls by
    // exactly the file's size.
    ASSERT_TRUE(test::WriteFileBytes(test::JoinPath(dir, "ten-mib"), std::string(10 << 20, 'x')));
    EXPECT_TRUE(OsGetDiskFreeSpace(dir.c_str(), &freeBytes));
    EXPECT_EQ(freeBytes, size - (10ull << 20));
}

TEST(PlatformFilePosix, DriveRootIsTheDirectoryItself)
{
    char out[OS_PATH_BUFFER];
    EXPECT_TRUE(OsDriveRootOf("/var/cache/px", out, sizeof out));
    EXPECT_STREQ(out, "/var/cache/px");
    EXPECT_FALSE(OsDriveRootOf("", out, sizeof out));
    // The 13 characters and their terminator need 14 bytes, so a buffer of 5 is refused.
    EXPECT_FALSE(OsDriveRootOf("/var/cache/px", out, 5));
}

}  // namespace
