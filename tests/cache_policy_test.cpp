// Cache size policy: the parts that depend only on the cache file, which a
// sparse "cache.db" of any size exercises on any file system. The free-space
// rules are in cache_policy_posix_test.cpp, on file systems of known size.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "cache/cache_policy.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const uint64_t MiB = 1048576;

// A directory holding a sparse "cache.db" of `bytes` bytes.
std::string DirWithCacheFile(uint64_t bytes)
{
    std::string dir = test::NewDir("cache");
    std::string path = test::JoinPath(dir, "cache.db");
    EXPECT_TRUE(test::WriteFileBytes(path, ""));
    fs::resize_file(path, bytes);
    return dir;
}

TEST(CachePolicy, CacheFileSizeIsTheWhole64BitSizeInMB)
{
    struct Case {
        uint64_t bytes;
        int32_t mb;
    };
    const Case cases[] = {
        {0, 0},           {500 * 1024, 0},       {300 * MiB - 1, 299},
        {300 * MiB, 300}, {0xFFFFFFFFull, 4095}, {4 * 1024 * MiB + 512 * MiB, 4608},  // not 512: the high word counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string dir = DirWithCacheFile(c.bytes);
        int32_t mb = -1;
        EXPECT_EQ(GetCacheFileSizeMB(dir.c_str(), &mb), 0);
        EXPECT_EQ(mb, c.mb);
    }

    int32_t mb = -1;
    EXPECT_EQ(GetCacheFileSizeMB(test::NewDir("empty").c_str(), &mb), 1);
    EXPECT_EQ(mb, 0) << "no cache file counts as 0 MB";

    // No usable directory leaves the out value alone.
    const std::string tooLong = test::NewDir("long") + std::string(OS_PATH_BUFFER, '/');
    for (const char *directory : {static_cast<const char *>(nullptr), "", tooLong.c_str()}) {
        mb = -1;
        EXPECT_EQ(GetCacheFileSizeMB(directory, &mb), 1);
        EXPECT_EQ(mb, -1);
    }
}

TEST(CachePolicy, AnExistingCacheFileDecidesStartupAndDefault)
{
    struct Case {
        uint64_t bytes;
        int32_t startup;
    };
    // Even a file below 1 MB decides the startup size (0).
    const Case cases[] = {{500 * 1024, 0}, {300 * MiB, 300}, {4 * 1024 * MiB + 512 * MiB, 4608}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string dir = DirWithCacheFile(c.bytes);
        int32_t size = -1;
        EXPECT_EQ(ComputeStartupCacheSize(dir.c_str(), &size), PXR_OK);
        EXPECT_EQ(size, c.startup);
        if (c.startup > 0) {
            int32_t def = -1;
            ComputeDefaultCacheSize(dir.c_str(), &def);
            EXPECT_EQ(def, c.startup);
        }
    }

    const std::string tooLong = DirWithCacheFile(300 * MiB) + std::string(OS_PATH_BUFFER, '/');
    for (const char *directory : {static_cast<const char *>(nullptr), "", tooLong.c_str()}) {
        int32_t size = -1;
        EXPECT_EQ(ComputeStartupCacheSize(directory, &size), PXR_FAILED);
        EXPECT_EQ(size, -1);
    }
}

TEST(CachePolicy, UnmeasurableDirectoriesGiveNothing)
{
    char root[OS_PATH_BUFFER];
    EXPECT_FALSE(DriveRootOf(nullptr, root));
    EXPECT_FALSE(DriveRootOf("", root));
    EXPECT_TRUE(DriveRootOf(test::ScratchDir().c_str(), root));
    EXPECT_EQ(GetDiskFreeMB(nullptr), 0);
    EXPECT_EQ(GetCacheBudgetMB(""), 0);

    int32_t size = 0;
    EXPECT_EQ(CheckCacheSizeAgainstDisk(test::ScratchDir().c_str(), &size), PXR_FAILED);
    EXPECT_EQ(size, 0);
    size = 100;
    EXPECT_EQ(CheckCacheSizeAgainstDisk(nullptr, &size), PXR_FAILED);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(ComputeMaxCacheSize(nullptr, &size), PXR_OK);
    EXPECT_EQ(size, 0);
    size = -1;
    ComputeDefaultCacheSize(nullptr, &size);
    EXPECT_EQ(size, 0);
}

}  // namespace
