#include "cache/cache_policy.h"

#include <cstdint>

const char CACHE_FILE_NAME[] = "cache.db";

namespace {

const double CACHE_BUDGET_SHARE = 0.05;
const double FREE_PER_BUDGET = 20.0;  // turns a budget back into free space
const double HELD_BACK_SHARE = 0.2;

// Whole MB of a byte count, kept within int32 for the sizes handed out.
int32_t WholeMB(uint64_t bytes)
{
    uint64_t mb = bytes >> 20;
    return mb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mb);
}

// The existing cache file's size in MB, 0 when there is none; unsigned where
// it is added to free space.
double CacheFileMB(const char *directory)
{
    int32_t size = 0;
    GetCacheFileSizeMB(directory, &size);
    return static_cast<double>(static_cast<uint32_t>(size));
}

}  // namespace

// A directory whose path cannot be composed whole (empty, or too long for the
// path buffer) counts as missing: a cut path could name some other file.
bool CachePathOf(const char *directory, char (&path)[OS_PATH_BUFFER])
{
    return directory && OsJoinPath(directory, CACHE_FILE_NAME, path, sizeof path);
}

bool DriveRootOf(const char *path, char *root)
{
    if (!path || !*path || !root) return false;
    return OsDriveRootOf(path, root, OS_PATH_BUFFER);
}

double GetDiskFreeMB(const char *path)
{
    char root[OS_PATH_BUFFER];
    if (!DriveRootOf(path, root)) return 0;
    uint64_t freeBytes = 0;
    if (!OsGetDiskFreeSpace(root, &freeBytes)) return 0;
    return static_cast<double>(freeBytes >> 20);
}

double GetCacheBudgetMB(const char *path) { return GetDiskFreeMB(path) * CACHE_BUDGET_SHARE; }

int32_t GetCacheFileSizeMB(const char *directory, int32_t *sizeMB)
{
    char path[OS_PATH_BUFFER];
    if (!sizeMB || !CachePathOf(directory, path)) return 1;
    uint64_t bytes = 0;
    if (!OsFindFile(path, &bytes)) {
        *sizeMB = 0;
        return 1;
    }
    *sizeMB = WholeMB(bytes);
    return 0;
}

ResultCode ComputeStartupCacheSize(const char *directory, int32_t *sizeMB)
{
    char path[OS_PATH_BUFFER];
    if (!sizeMB || !CachePathOf(directory, path)) return PXR_FAILED;

    // An existing cache file decides, even when it is below 1 MB; a link is
    // none of ours.
    OsHandle file = OsCreateFile(path, OS_GENERIC_READ, OS_FILE_SHARE_READ, OS_OPEN_EXISTING, OS_FILE_FLAG_NO_LINK);
    if (file) {
        uint64_t bytes = 0;
        bool measured = OsGetFileSize(file, &bytes);
        OsCloseHandle(file);
        if (measured) {
            *sizeMB = WholeMB(bytes);
            return PXR_OK;
        }
    }

    double budget = GetCacheBudgetMB(directory);
    if (budget == 0) return PXR_FAILED;
    if (budget <= MIN_STARTUP_CACHE_MB) {
        if (FREE_PER_BUDGET * budget < MIN_STARTUP_CACHE_MB) return PXR_DISK_TOO_SMALL;
        *sizeMB = MIN_STARTUP_CACHE_MB;
        return PXR_OK;
    }
    // Capped like the largest size the host may set.
    *sizeMB = budget < MAX_CACHE_MB ? static_cast<int32_t>(budget) : MAX_CACHE_MB;
    return PXR_OK;
}

ResultCode CheckCacheSizeAgainstDisk(const char *directory, int32_t *sizeMB)
{
    if (!sizeMB || *sizeMB == 0) return PXR_FAILED;
    double cacheMB = CacheFileMB(directory);
    // The free space plus what the existing cache file already occupies.
    double total = FREE_PER_BUDGET * GetCacheBudgetMB(directory) + cacheMB;
    if (total == 0) {
        *sizeMB = 0;
        return PXR_FAILED;
    }
    if (static_cast<double>(static_cast<uint32_t>(*sizeMB)) <= total) return PXR_OK;
    *sizeMB = 0;
    return PXR_DISK_TOO_SMALL;
}

ResultCode ComputeMaxCacheSize(const char *directory, int32_t *sizeMB)
{
    double freeMB = FREE_PER_BUDGET * GetCacheBudgetMB(directory);
    double cacheMB = CacheFileMB(directory);
    double total = freeMB + cacheMB;
    double heldBack = HELD_BACK_SHARE * total;
    if (!(heldBack > MIN_MAX_CACHE_MB)) heldBack = MIN_MAX_CACHE_MB;
    double maximum = total - heldBack;
    if (!(maximum > cacheMB)) maximum = cacheMB;  // never below the existing file
    int32_t result;
    if (maximum > MAX_CACHE_MB) result = MAX_CACHE_MB;
    else if (maximum < MIN_MAX_CACHE_MB) result = 0;
    else result = static_cast<int32_t>(maximum);
    if (sizeMB) *sizeMB = result;
    return PXR_OK;
}

void ComputeDefaultCacheSize(const char *directory, int32_t *sizeMB)
{
    if (!sizeMB) return;
    int32_t cacheMB = 0;
    if (GetCacheFileSizeMB(directory, &cacheMB) == 0 && cacheMB > 0) {
        *sizeMB = cacheMB;
        return;
    }
    double freeMB = GetDiskFreeMB(directory);
    if (freeMB >= 1024) *sizeMB = 256;
    else if (freeMB >= 512) *sizeMB = 128;
    else if (freeMB >= 256) *sizeMB = 64;
    else *sizeMB = 0;
}
