/* RAZova: control library for the local PX proxy.
 *
 * A host loads the library and reaches its 28 operations by ordinal only:
 * on Windows through GetProcAddress(module, MAKEINTRESOURCEA(ordinal)) on
 * razova.dll, elsewhere through the one exported symbol
 * RAZovaExportByOrdinal of librazova.so; razova_loader.h does either for
 * all of them. Every operation returns a PXResult. Asynchronous operations
 * report later through a PXCompletionCallback on the library's worker
 * thread (or at once on the caller's thread when the value asked for is
 * already in force); operations whose names end in Sync wait up to
 * 100000 ms for their answer.
 * A job the library cannot queue (its worker has ended, it is being torn
 * down, or the queue's lock was not had within 500 ms) is answered
 * PXR_FAILED at once by both kinds: an asynchronous operation then calls
 * its callback never, a Sync one does not wait.
 *
 * Every callback (completion, monitor, statistics) runs on the worker
 * thread, which does nothing else until the callback returns. From a
 * callback the host may call the asynchronous operations (their jobs run
 * after the callback) and PXIsInitialized, but:
 * - a Sync operation answers PXR_FAILED at once and does nothing: its job
 *   could only run on the thread that would be waiting for it;
 * - PXUninitialize answers PXR_FAILED at once and tears nothing down: it
 *   waits for the worker to end. Call it from a host thread.
 */
#ifndef RAZOVA_RAZOVA_H
#define RAZOVA_RAZOVA_H

#include <stdint.h>

/* The library's version. The build reads it from here, and the shared
 * object's name carries the major number (librazova.so.1). */
#define RAZOVA_VERSION_MAJOR 1
#define RAZOVA_VERSION_MINOR 0
#define RAZOVA_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* The calling convention of every export and every host callback. It matters
 * for the 32-bit Windows build, where it is __stdcall. */
#if defined(_WIN32)
#define RAZOVA_CALL __stdcall
#else
#define RAZOVA_CALL
#endif

/* Result codes. */
typedef int32_t PXResult;
enum {
    PXR_OK = 0,
    PXR_FAILED = 1,
    PXR_STATS_OFF = 3,
    PXR_HOST_UNRESOLVED = 5,
    PXR_NO_PORT = 6,
    PXR_CACHE_TOO_SMALL = 10,
    PXR_DISK_TOO_SMALL = 11,
    PXR_BAD_CALLBACK = 14,
    PXR_BAD_ARGUMENT = 15,
    PXR_BAD_FREQUENCY = 16,
    PXR_NOT_RUNNING = 19,
    PXR_NO_MESSAGE = 20,
    PXR_SOCKET = 21,
    PXR_REJECTED = 23,
    PXR_BAD_RESPONSE = 24,
    PXR_TIMEOUT = 25,
    PXR_PARENT_FAILED = 26,
    PXR_NOT_INITIALIZED = 28
};

/* Monitor events: (kind, code); kind 1 is a fault, kind 0 a recovery. */
enum {
    PXM_PROXY_FAILED = 0,
    PXM_PROXY_RESTARTED = 1,
    PXM_HEARTBEAT_MISSED = 2,
    PXM_RESTART_LIMIT = 3,
    PXM_PROXY_EXITED = 4,
    PXM_MONITOR_FAILED = 5
};

/* (result, value): called at most once per asynchronous operation. */
typedef void(RAZOVA_CALL *PXCompletionCallback)(int32_t result, int32_t value);
/* (kind, code): health monitor events. */
typedef void(RAZOVA_CALL *PXMonitorCallback)(int32_t kind, int32_t code);
/* (code, text, length): a periodic statistics text. */
typedef void(RAZOVA_CALL *PXStatsCallback)(int32_t code, const char *text, int32_t length);

/* Ordinals. */
enum {
    PXORD_STARTUP = 1,
    PXORD_STARTUP_SYNC = 2,
    PXORD_INIT_SYNC = 3,
    PXORD_SET_SCREEN_NAME = 4,
    PXORD_SET_HOST = 5,
    PXORD_SET_COMPRESSION = 6,
    PXORD_SHUTDOWN = 7,
    PXORD_CLEAR_CACHE = 8,
    PXORD_GET_CACHE_SIZE_SYNC = 9,
    PXORD_SET_CACHE_SIZE = 10,
    PXORD_CONFIGURE_STATS = 11,
    PXORD_SET_STAT_DUMP_FREQ = 12,
    PXORD_GET_STAT_DUMP_FREQ_SYNC = 13,
    PXORD_GET_STATS_BUFFER_SYNC = 14,
    PXORD_GET_PERIODIC_STATS_UPDATE = 15,
    PXORD_MONITOR_CONFIG = 16,
    PXORD_MONITOR_START = 17,
    PXORD_MONITOR_SHUTDOWN = 18,
    PXORD_IS_INITIALIZED = 19,
    PXORD_GET_MAX_CACHE_SIZE_SYNC = 20,
    PXORD_CONFIGURE_STAT_COLLECTION_TYPE = 21,
    PXORD_SET_CLIENT_IP = 22,
    PXORD_SET_HOST_NO_FIREWALL = 23,
    PXORD_SET_SESSION_PROXY_INFO = 24,
    PXORD_INITIALIZE = 25,
    PXORD_UNINITIALIZE = 26,
    PXORD_GET_DEFAULT_CACHE_SIZE_SYNC = 27,
    PXORD_PROCESS_ATOM = 28
};

/* 1 PXStartup: start the proxy (port 0: search from 11523); the callback gets
 * (result, control port). A relative proxyExePath is taken from the host's
 * current directory; an empty proxyDirectory is refused (PXR_FAILED). */
typedef PXResult(RAZOVA_CALL *PXStartupFn)(PXCompletionCallback callback, const char *extraArgument,
                                           const char *proxyExePath, const char *proxyDirectory, uint16_t firstPort);
/* 2 PXStartupSync: as PXStartup; *port holds the first port on the way in and
 * receives the control port on PXR_OK. */
typedef PXResult(RAZOVA_CALL *PXStartupSyncFn)(const char *extraArgument, const char *proxyExePath,
                                               const char *proxyDirectory, uint16_t *port);
/* 3 PXInitSync: store paths, cache size and settings without starting. */
typedef PXResult(RAZOVA_CALL *PXInitSyncFn)(const char *extraArgument, const char *proxyExePath,
                                            const char *proxyDirectory);
/* 4 PXSetScreenName: tell the running proxy the user's screen name. */
typedef PXResult(RAZOVA_CALL *PXSetScreenNameFn)(PXCompletionCallback callback, const char *screenName);
/* 5 PXSetHost: set the parent proxy (callback required). */
typedef PXResult(RAZOVA_CALL *PXSetHostFn)(PXCompletionCallback callback, const char *host, uint16_t compressedPort,
                                           uint16_t uncompressedPort);
/* 6 PXSetCompression: 0 or 1. */
typedef PXResult(RAZOVA_CALL *PXSetCompressionFn)(PXCompletionCallback callback, uint16_t compression);
/* 7 PXShutdown: stop the proxy and the monitor, save the counters. */
typedef PXResult(RAZOVA_CALL *PXShutdownFn)(PXCompletionCallback callback);
/* 8 PXClearCache: clear the proxy's cache (restarting it if it runs). */
typedef PXResult(RAZOVA_CALL *PXClearCacheFn)(PXCompletionCallback callback);
/* 9 PXGetCacheSizeSync: the cache size in force, in MB. */
typedef PXResult(RAZOVA_CALL *PXGetCacheSizeSyncFn)(int32_t *sizeMB);
/* 10 PXSetCacheSize: change the cache size; the callback gets (result, size). */
typedef PXResult(RAZOVA_CALL *PXSetCacheSizeFn)(PXCompletionCallback callback, const char *directory, int32_t sizeMB);
/* 11 PXConfigureStats: kind 1 (ratio statistics, flags 2, 4, 8) or 2 (monitor
 * statistics, flags 16, 32). While a proxy runs the new flags go to the
 * settings file and take effect at the next load of the settings; otherwise
 * at once. */
typedef PXResult(RAZOVA_CALL *PXConfigureStatsFn)(PXCompletionCallback callback, int32_t kind, int32_t flags);
/* 12 PXSetStatDumpFreq: statistics dump period, 1..1440 minutes, in force
 * as PXConfigureStats' flags are; the timer takes a new period when the
 * settings are next loaded. */
typedef PXResult(RAZOVA_CALL *PXSetStatDumpFreqFn)(PXCompletionCallback callback, int32_t minutes);
/* 13 PXGetStatDumpFreqSync: the dump period in minutes. */
typedef PXResult(RAZOVA_CALL *PXGetStatDumpFreqSyncFn)(int32_t *minutes);
/* 14 PXGetStatsBufferSync: *buffer receives a 1024-byte buffer the caller owns
 * from then on, whatever the result, holding the statistics text on PXR_OK
 * (PXR_STATS_OFF: the settings file cannot be read). Release it with free()
 * on POSIX and with LocalFree on Windows (it comes from LocalAlloc), whatever
 * run-time the host uses. */
typedef PXResult(RAZOVA_CALL *PXGetStatsBufferSyncFn)(char **buffer, int32_t *length);
/* 15 PXGetPeriodicStatsUpdate: subscribe to periodic statistics texts (kind 1
 * or 2, flags sharing a bit with those enabled for that kind). Up to 100
 * subscriptions; the callback then gets (0, text, length) on the worker
 * thread at every dump, the text valid until the next dump. A refused
 * request, or one that finds the 100 taken, completes with PXR_FAILED.
 * Subscriptions end at PXUninitialize. */
typedef PXResult(RAZOVA_CALL *PXGetPeriodicStatsUpdateFn)(PXCompletionCallback callback, PXStatsCallback statsCallback,
                                                          int32_t kind, int32_t flags);
/* 16 PXMonitorConfig: restart limit, window (s), heartbeat interval (s),
 * heartbeat failure limit, response timeout (s); 0 (-1 for the failure
 * limit) keeps the default. */
typedef PXResult(RAZOVA_CALL *PXMonitorConfigFn)(PXCompletionCallback callback, int32_t restartLimit,
                                                 int32_t restartWindowSeconds, int32_t heartbeatIntervalSeconds,
                                                 int32_t heartbeatFailureLimit, int32_t responseTimeoutSeconds);
/* 17 PXMonitorStart: switch the health monitor on (monitor callback required). */
typedef PXResult(RAZOVA_CALL *PXMonitorStartFn)(PXCompletionCallback callback, PXMonitorCallback monitor);
/* 18 PXMonitorShutdown: switch the health monitor off; the proxy keeps running. */
typedef PXResult(RAZOVA_CALL *PXMonitorShutdownFn)(PXCompletionCallback callback);
/* 19 PXIsInitialized: PXR_OK while initialised, else PXR_NOT_INITIALIZED. */
typedef PXResult(RAZOVA_CALL *PXIsInitializedFn)(void);
/* 20 PXGetMaxCacheSizeSync: the largest allowed cache size for a directory. */
typedef PXResult(RAZOVA_CALL *PXGetMaxCacheSizeSyncFn)(const char *directory, int32_t *sizeMB);
/* 21 PXConfigureStatCollectionType: 0 carry monitor counts over, 1 reset them
 * at each load of the settings; takes effect at once. */
typedef PXResult(RAZOVA_CALL *PXConfigureStatCollectionTypeFn)(PXCompletionCallback callback, int32_t type);
/* 22 PXSetClientIP: tell the running proxy the client's address. */
typedef PXResult(RAZOVA_CALL *PXSetClientIPFn)(PXCompletionCallback callback, const char *clientIp);
/* 23 PXSetHostNoFirewall: as PXSetHost, callback optional. */
typedef PXResult(RAZOVA_CALL *PXSetHostNoFirewallFn)(PXCompletionCallback callback, const char *host,
                                                     uint16_t compressedPort, uint16_t uncompressedPort);
/* 24 PXSetSessionProxyInfo: session parent and credentials (address in host
 * byte order; a 12-byte id and a 16-byte secret travel as hexadecimal). */
typedef PXResult(RAZOVA_CALL *PXSetSessionProxyInfoFn)(PXCompletionCallback callback, int32_t sequenceNo,
                                                       uint32_t parentAddress, int32_t uncompressedPort,
                                                       int32_t sslPort, int32_t compressedPort, int32_t sessionIdLength,
                                                       const uint8_t *sessionId, int32_t secretLength,
                                                       const uint8_t *secret);
/* 25 PXInitialize: create every object and start the worker; non-zero
 * isPrimary makes this the primary instance. */
typedef PXResult(RAZOVA_CALL *PXInitializeFn)(int32_t isPrimary);
/* 26 PXUninitialize: stop the worker and release everything; statistics
 * subscribers are forgotten and never called again. PXR_FAILED, with
 * nothing released, when called from a callback (on the worker thread). */
typedef PXResult(RAZOVA_CALL *PXUninitializeFn)(void);
/* 27 PXGetDefaultCacheSizeSync: the suggested cache size for a directory. */
typedef PXResult(RAZOVA_CALL *PXGetDefaultCacheSizeSyncFn)(const char *directory, uint32_t *sizeMB);
/* 28 PXProcessAtom: pass the client cookie to the running proxy. */
typedef PXResult(RAZOVA_CALL *PXProcessAtomFn)(PXCompletionCallback callback, const char *cookie);

/* The lookup symbol of the non-Windows build: the address of the export with
 * this ordinal (1 to 28), null for any other number. */
typedef void *(*RAZovaExportByOrdinalFn)(int ordinal);
#define RAZOVA_LOOKUP_SYMBOL "RAZovaExportByOrdinal"

#ifdef __cplusplus
}
#endif

#endif
