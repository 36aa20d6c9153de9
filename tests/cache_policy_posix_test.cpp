// Cache size policy against file systems of known size: a tmpfs mounted with
// size= reports exactly that many MiB free to an unprivileged-style query,
// and sparse files in it occupy nothing.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/cache_policy.h"
#include "test_support.h"
#include "tmpfs_support.h"

namespace fs = std::filesystem;

namespace {

const uint64_t MiB = 1048576;

// Writes `bytes` real bytes (they occupy space, unlike a sparse file).
void WriteFilled(const std::string &path, uint64_t bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string block(MiB, '\x01');
    for (uint64_t left = bytes; left > 0;) {
        uint64_t n = left < block.size() ? left : block.size();
        f.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    ASSERT_TRUE(static_cast<bool>(f)) << path;
}

enum CacheKind { NO_CACHE, SPARSE_CACHE, FILLED_CACHE, FILLER_ONLY };

struct Disk {
    int64_t tmpfsMB;
    CacheKind kind;
    uint64_t bytes;  // of "cache.db", or of a file that only takes space
    double freeMB;   // what the fixture leaves free
};

std::string Describe(const Disk &d)
{
    return "tmpfs " + std::to_string(d.tmpfsMB) + "m, kind " + std::to_string(d.kind) + ", " + std::to_string(d.bytes) +
           " bytes";
}

class TmpfsCachePolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string unavailable = test::TmpfsUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }

    std::string MountTmpfs(int64_t sizeMB) { return mounts_.Mount(sizeMB); }

    // A fresh tmpfs holding the files `disk` describes.
    std::string PrepareDisk(const Disk &disk)
    {
        std::string dir = MountTmpfs(disk.tmpfsMB);
        if (disk.kind == SPARSE_CACHE) {
            std::string path = test::JoinPath(dir, "cache.db");
            EXPECT_TRUE(test::WriteFileBytes(path, ""));
            fs::resize_file(path, disk.bytes);
        } else if (disk.kind != NO_CACHE) {
            WriteFilled(test::JoinPath(dir, disk.kind == FILLED_CACHE ? "cache.db" : "filler"), disk.bytes);
        }
        return dir;
    }

    test::TmpfsMounts mounts_;
};

TEST_F(TmpfsCachePolicyTest, FreshTmpfsReportsItsSizeExactly)
{
    std::string dir = MountTmpfs(1000);
    struct statvfs st {};
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.f_bavail) * st.f_frsize, 1000 * MiB);
    EXPECT_EQ(GetDiskFreeMB(dir.c_str()), 1000.0);
    EXPECT_EQ(GetCacheBudgetMB(dir.c_str()), 1000 * 0.05);

    // A sparse file occupies nothing, a filled one its whole size.
    std::string sparse = test::JoinPath(dir, "cache.db");
    ASSERT_TRUE(test::WriteFileBytes(sparse, ""));
    fs::resize_file(sparse, 300 * MiB);
    EXPECT_EQ(GetDiskFreeMB(dir.c_str()), 1000.0);
    WriteFilled(test::JoinPath(dir, "filler"), 100 * MiB);
    EXPECT_EQ(GetDiskFreeMB(dir.c_str()), 900.0);
}

TEST_F(TmpfsCachePolicyTest, StartupMaximumAndDefaultSizes)
{
    const int32_t UNTOUCHED = -7;
    struct Case {
        Disk disk;
        ResultCode startupResult;
        int32_t startup, maximum, def;
    };
    const Case cases[] = {
        {{1000, NO_CACHE, 0, 1000}, PXR_OK, 64, 800, 128},
        {{100, NO_CACHE, 0, 100}, PXR_OK, 64, 68, 0},
        {{63, NO_CACHE, 0, 63}, PXR_DISK_TOO_SMALL, UNTOUCHED, 0, 0},
        {{64, NO_CACHE, 0, 64}, PXR_OK, 64, 32, 0},
        {{50, NO_CACHE, 0, 50}, PXR_DISK_TOO_SMALL, UNTOUCHED, 0, 0},
        {{256, NO_CACHE, 0, 256}, PXR_OK, 64, 204, 64},
        {{512, NO_CACHE, 0, 512}, PXR_OK, 64, 409, 128},
        {{1280, NO_CACHE, 0, 1280}, PXR_OK, 64, 1024, 256},
        {{1300, NO_CACHE, 0, 1300}, PXR_OK, 65, 1024, 256},
        {{10000, NO_CACHE, 0, 10000}, PXR_OK, 500, 1024, 256},
        {{20479, NO_CACHE, 0, 20479}, PXR_OK, 1023, 1024, 256},
        // A budget of 1024 MB or more is capped like the maximum.
        {{20480, NO_CACHE, 0, 20480}, PXR_OK, 1024, 1024, 256},
        {{100000, NO_CACHE, 0, 100000}, PXR_OK, 1024, 1024, 256},
        // The cache file decides the startup size and is its own default; the
        // maximum counts its space as available.
        {{200, SPARSE_CACHE, 300 * MiB, 200}, PXR_OK, 300, 400, 300},
        {{300, SPARSE_CACHE, 4608 * MiB, 300}, PXR_OK, 4608, 1024, 4608},
        {{50, FILLED_CACHE, 50 * MiB, 0}, PXR_OK, 50, 50, 50},
        // Below 1 MB it gives a startup size of 0 and is no default.
        {{1000, SPARSE_CACHE, 500 * 1024, 1000}, PXR_OK, 0, 800, 128},
        // Nothing free and no cache file.
        {{50, FILLER_ONLY, 50 * MiB, 0}, PXR_FAILED, UNTOUCHED, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Describe(c.disk));
        std::string dir = PrepareDisk(c.disk);
        ASSERT_EQ(GetDiskFreeMB(dir.c_str()), c.disk.freeMB) << "the fixture does not leave what the case needs";

        int32_t size = UNTOUCHED;
        EXPECT_EQ(ComputeStartupCacheSize(dir.c_str(), &size), c.startupResult);
        EXPECT_EQ(size, c.startup);
        size = UNTOUCHED;
        EXPECT_EQ(ComputeMaxCacheSize(dir.c_str(), &size), PXR_OK);
        EXPECT_EQ(size, c.maximum);
        size = UNTOUCHED;
        ComputeDefaultCacheSize(dir.c_str(), &size);
        EXPECT_EQ(size, c.def);
    }
}

TEST_F(TmpfsCachePolicyTest, StartupCheckAgainstFreeSpaceAndCacheFile)
{
    struct Case {
        Disk disk;
        int32_t size;
        ResultCode result;
        int32_t sizeAfter;
    };
    const Case cases[] = {
        {{1000, NO_CACHE, 0, 1000}, 1000, PXR_OK, 1000},
        {{1000, NO_CACHE, 0, 1000}, 1001, PXR_DISK_TOO_SMALL, 0},
        {{1000, NO_CACHE, 0, 1000}, -1, PXR_DISK_TOO_SMALL, 0},  // taken as unsigned
        {{200, SPARSE_CACHE, 300 * MiB, 200}, 500, PXR_OK, 500},
        {{200, SPARSE_CACHE, 300 * MiB, 200}, 501, PXR_DISK_TOO_SMALL, 0},
        {{50, FILLED_CACHE, 50 * MiB, 0}, 40, PXR_OK, 40},
        {{50, FILLED_CACHE, 50 * MiB, 0}, 60, PXR_DISK_TOO_SMALL, 0},
        {{50, FILLER_ONLY, 50 * MiB, 0}, 40, PXR_FAILED, 0},
        {{1000, NO_CACHE, 0, 1000}, 0, PXR_FAILED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Describe(c.disk) + ", size " + std::to_string(c.size));
        std::string dir = PrepareDisk(c.disk);
        ASSERT_EQ(GetDiskFreeMB(dir.c_str()), c.disk.freeMB);

        int32_t size = c.size;
        EXPECT_EQ(CheckCacheSizeAgainstDisk(dir.c_str(), &size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
    }
}

}  // namespace
