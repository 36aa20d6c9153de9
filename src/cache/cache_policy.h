// Cache sizes for the proxy's "cache.db", decided from the free space the
// directory's file system offers and the present size of the cache file.
// Sizes are whole MB (1,048,576 bytes); free-space arithmetic is done in
// double precision and truncated toward zero when it becomes MB again.
#pragma once

#include <cstdint>

#include "core/state.h"

extern const char CACHE_FILE_NAME[];  // "cache.db"

const int32_t MIN_STARTUP_CACHE_MB = 64;  // also the least free space startup accepts
const int32_t MAX_CACHE_MB = 1024;
const int32_t MIN_MAX_CACHE_MB = 32;  // also the least amount held back

// The path of "cache.db" in `directory`; false for a missing or empty
// directory or a path that does not fit whole.
bool CachePathOf(const char *directory, char (&path)[OS_PATH_BUFFER]);
// The root whose free space is measured for `path` (on POSIX the directory
// itself), into root[OS_PATH_BUFFER]. False for a missing or empty path.
bool DriveRootOf(const char *path, char *root);
// Free space available to the caller, in whole MB as a double; 0 when it
// cannot be measured.
double GetDiskFreeMB(const char *path);
// 5 percent of the free space.
double GetCacheBudgetMB(const char *path);
// 0 with *sizeMB set to the size of "cache.db" in `directory`; 1 when there
// is no such file (*sizeMB then 0) or no usable directory (*sizeMB untouched).
int32_t GetCacheFileSizeMB(const char *directory, int32_t *sizeMB);
// The cache size to start with when none is known: the cache file's size
// when it has one, else 5 percent of the free space, between 64 and 1024.
// PXR_FAILED or PXR_DISK_TOO_SMALL leave *sizeMB untouched.
ResultCode ComputeStartupCacheSize(const char *directory, int32_t *sizeMB);
// PXR_OK when *sizeMB fits in the free space plus the existing cache file;
// otherwise *sizeMB becomes 0 (PXR_FAILED for size 0 or no space at all,
// PXR_DISK_TOO_SMALL when it does not fit).
ResultCode CheckCacheSizeAgainstDisk(const char *directory, int32_t *sizeMB);
// The largest size the host may set: 0, or 32 to 1024. Always PXR_OK.
ResultCode ComputeMaxCacheSize(const char *directory, int32_t *sizeMB);
// The size to suggest to the host: the existing cache file's, else a step of
// the free space (256, 128, 64 or 0).
void ComputeDefaultCacheSize(const char *directory, int32_t *sizeMB);
