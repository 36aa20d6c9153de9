// The 25 job-queueing exports.
#pragma once

#include "core/state.h"

extern "C" {
// The ordinal table casts these functions to void *, so a changed parameter list still compiles
// there, while a host calling through the old function type would pass the wrong arguments. Treat
// each signature and its calling convention as fixed.
PXResult RAZOVA_CALL PXStartup(PXCompletionCallback callback, const char *extraArgument, const char *proxyExePath,
                               const char *proxyDirectory, uint16_t firstPort);
PXResult RAZOVA_CALL PXStartupSync(const char *extraArgument, const char *proxyExePath, const char *proxyDirectory,
                                   uint16_t *port);
PXResult RAZOVA_CALL PXInitSync(const char *extraArgument, const char *proxyExePath, const char *proxyDirectory);
PXResult RAZOVA_CALL PXSetScreenName(PXCompletionCallback callback, const char *screenName);
// The compressed port comes first. Both ports have the same type, so the compiler accepts a
// swapped pair.
PXResult RAZOVA_CALL PXSetHost(PXCompletionCallback callback, const char *host, uint16_t compressedPort,
                               uint16_t uncompressedPort);
PXResult RAZOVA_CALL PXSetCompression(PXCompletionCallback callback, uint16_t compression);
PXResult RAZOVA_CALL PXShutdown(PXCompletionCallback callback);
// The job restarts a proxy that this host runs, with the clear switch set. Otherwise it signals
// the primary instance or overwrites the head of the cache file itself.
PXResult RAZOVA_CALL PXClearCache(PXCompletionCallback callback);
// The answer is the size held in the settings, not the present size of the cache file.
PXResult RAZOVA_CALL PXGetCacheSizeSync(int32_t *sizeMB);
// Below 32 the job ends with PXR_CACHE_TOO_SMALL. Above 1024 it ends with PXR_FAILED, as does a
// negative size, which is compared as unsigned. A size the disk cannot hold is lowered: asking for
// 800 where the maximum is 500 sets 500, and the job finishes with that value.
PXResult RAZOVA_CALL PXSetCacheSize(PXCompletionCallback callback, const char *directory, int32_t sizeMB);
PXResult RAZOVA_CALL PXConfigureStats(PXCompletionCallback callback, int32_t kind, int32_t flags);
PXResult RAZOVA_CALL PXSetStatDumpFreq(PXCompletionCallback callback, int32_t minutes);
PXResult RAZOVA_CALL PXGetStatDumpFreqSync(int32_t *minutes);
PXResult RAZOVA_CALL PXGetStatsBufferSync(char **buffer, int32_t *length);
PXResult RAZOVA_CALL PXGetPeriodicStatsUpdate(PXCompletionCallback callback, PXStatsCallback statsCallback,
                                              int32_t kind, int32_t flags);
PXResult RAZOVA_CALL PXMonitorConfig(PXCompletionCallback callback, int32_t restartLimit, int32_t restartWindowSeconds,
                                     int32_t heartbeatIntervalSeconds, int32_t heartbeatFailureLimit,
                                     int32_t responseTimeoutSeconds);
PXResult RAZOVA_CALL PXMonitorStart(PXCompletionCallback callback, PXMonitorCallback monitor);
PXResult RAZOVA_CALL PXMonitorShutdown(PXCompletionCallback callback);
// The job reports PXR_OK even when the computed maximum is 0, so the caller has to look at the
// value as well.
PXResult RAZOVA_CALL PXGetMaxCacheSizeSync(const char *directory, int32_t *sizeMB);
PXResult RAZOVA_CALL PXConfigureStatCollectionType(PXCompletionCallback callback, int32_t type);
PXResult RAZOVA_CALL PXSetClientIP(PXCompletionCallback callback, const char *clientIp);
PXResult RAZOVA_CALL PXSetHostNoFirewall(PXCompletionCallback callback, const char *host, uint16_t compressedPort,
                                         uint16_t uncompressedPort);
// The port order here is uncompressed, SSL, compressed, unlike PXSetHost. Each credential comes
// with its own length, because it is raw bytes and need not end in a zero.
PXResult RAZOVA_CALL PXSetSessionProxyInfo(PXCompletionCallback callback, int32_t sequenceNo, uint32_t parentAddress,
                                           int32_t uncompressedPort, int32_t sslPort, int32_t compressedPort,
                                           int32_t sessionIdLength, const uint8_t *sessionId, int32_t secretLength,
                                           const uint8_t *secret);
// With no cache file of at least 1 MB the suggestion follows free space: 600 MB free gives 128,
// and less than 256 MB gives 0, still with PXR_OK.
PXResult RAZOVA_CALL PXGetDefaultCacheSizeSync(const char *directory, uint32_t *sizeMB);
PXResult RAZOVA_CALL PXProcessAtom(PXCompletionCallback callback, const char *cookie);
}

// The payload conversion of a session id or secret: exactly `hexLength`
// bytes become upper-case hexadecimal, any other length is copied as it is;
// at most 1023 characters and a terminator land in out[1024].
void ConvertCredential(const uint8_t *bytes, int32_t length, int32_t hexLength, char *out);
