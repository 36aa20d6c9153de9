/* RAZova loader: opens the library at run time and fills one table with the
 * 28 exports, typed, so that a host never casts an ordinal itself.
 * Header-only, for C (C99 and later) and C++ hosts.
 *
 *     RAZovaLibrary razova;
 *     if (RAZovaLoad(&razova, NULL) != PXR_OK) {     (NULL: the default name)
 *         fprintf(stderr, "%s\n", razova.error);
 *         return 1;
 *     }
 *     razova.PXInitialize(1);
 *     ...
 *     razova.PXUninitialize();
 *     RAZovaUnload(&razova);
 *
 * POSIX hosts link with -ldl where the C library does not hold dlopen (the
 * CMake package and razova.pc say so). Unload only after PXUninitialize:
 * the library's worker thread runs its code until then.
 */
#ifndef RAZOVA_RAZOVA_LOADER_H
#define RAZOVA_RAZOVA_LOADER_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "razova.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#define RAZOVA_LOADER_TEXT_(x) #x
#define RAZOVA_LOADER_TEXT(x) RAZOVA_LOADER_TEXT_(x)

/* The name loaded when no path is given: found by the system's usual search
 * (on POSIX the shared object's versioned name, which needs no development
 * link). */
#if defined(_WIN32)
#define RAZOVA_DEFAULT_LIBRARY "razova.dll"
#else
#define RAZOVA_DEFAULT_LIBRARY "librazova.so." RAZOVA_LOADER_TEXT(RAZOVA_VERSION_MAJOR)
#endif

#ifdef __cplusplus
#define RAZOVA_LOADER_CAST(type, value) static_cast<type>(value)
#else
#define RAZOVA_LOADER_CAST(type, value) ((type)(value))
#endif

/* The exports in ordinal order, each under its own name. */
typedef struct RAZovaLibrary {
    void *module; /* the system's handle; null while nothing is loaded */
    PXStartupFn PXStartup;
    PXStartupSyncFn PXStartupSync;
    PXInitSyncFn PXInitSync;
    PXSetScreenNameFn PXSetScreenName;
    PXSetHostFn PXSetHost;
    PXSetCompressionFn PXSetCompression;
    PXShutdownFn PXShutdown;
    PXClearCacheFn PXClearCache;
    PXGetCacheSizeSyncFn PXGetCacheSizeSync;
    PXSetCacheSizeFn PXSetCacheSize;
    PXConfigureStatsFn PXConfigureStats;
    PXSetStatDumpFreqFn PXSetStatDumpFreq;
    PXGetStatDumpFreqSyncFn PXGetStatDumpFreqSync;
    PXGetStatsBufferSyncFn PXGetStatsBufferSync;
    PXGetPeriodicStatsUpdateFn PXGetPeriodicStatsUpdate;
    PXMonitorConfigFn PXMonitorConfig;
    PXMonitorStartFn PXMonitorStart;
    PXMonitorShutdownFn PXMonitorShutdown;
    PXIsInitializedFn PXIsInitialized;
    PXGetMaxCacheSizeSyncFn PXGetMaxCacheSizeSync;
    PXConfigureStatCollectionTypeFn PXConfigureStatCollectionType;
    PXSetClientIPFn PXSetClientIP;
    PXSetHostNoFirewallFn PXSetHostNoFirewall;
    PXSetSessionProxyInfoFn PXSetSessionProxyInfo;
    PXInitializeFn PXInitialize;
    PXUninitializeFn PXUninitialize;
    PXGetDefaultCacheSizeSyncFn PXGetDefaultCacheSizeSync;
    PXProcessAtomFn PXProcessAtom;
    char error[512]; /* why RAZovaLoad failed; empty after a success */
} RAZovaLibrary;

typedef struct RAZovaLoaderEntry {
    const char *name;
    size_t offset;
} RAZovaLoaderEntry;

/* Entry N-1 is the export of ordinal N. */
static inline const RAZovaLoaderEntry *RAZovaLoaderEntries(void)
{
#define RAZOVA_LOADER_ENTRY(name)                                                                                      \
    {                                                                                                                  \
#name, offsetof(RAZovaLibrary, name)                                                                           \
    }
    static const RAZovaLoaderEntry entries[28] = {
        RAZOVA_LOADER_ENTRY(PXStartup),
        RAZOVA_LOADER_ENTRY(PXStartupSync),
        RAZOVA_LOADER_ENTRY(PXInitSync),
        RAZOVA_LOADER_ENTRY(PXSetScreenName),
        RAZOVA_LOADER_ENTRY(PXSetHost),
        RAZOVA_LOADER_ENTRY(PXSetCompression),
        RAZOVA_LOADER_ENTRY(PXShutdown),
        RAZOVA_LOADER_ENTRY(PXClearCache),
        RAZOVA_LOADER_ENTRY(PXGetCacheSizeSync),
        RAZOVA_LOADER_ENTRY(PXSetCacheSize),
        RAZOVA_LOADER_ENTRY(PXConfigureStats),
        RAZOVA_LOADER_ENTRY(PXSetStatDumpFreq),
        RAZOVA_LOADER_ENTRY(PXGetStatDumpFreqSync),
        RAZOVA_LOADER_ENTRY(PXGetStatsBufferSync),
        RAZOVA_LOADER_ENTRY(PXGetPeriodicStatsUpdate),
        RAZOVA_LOADER_ENTRY(PXMonitorConfig),
        RAZOVA_LOADER_ENTRY(PXMonitorStart),
        RAZOVA_LOADER_ENTRY(PXMonitorShutdown),
        RAZOVA_LOADER_ENTRY(PXIsInitialized),
        RAZOVA_LOADER_ENTRY(PXGetMaxCacheSizeSync),
        RAZOVA_LOADER_ENTRY(PXConfigureStatCollectionType),
        RAZOVA_LOADER_ENTRY(PXSetClientIP),
        RAZOVA_LOADER_ENTRY(PXSetHostNoFirewall),
        RAZOVA_LOADER_ENTRY(PXSetSessionProxyInfo),
        RAZOVA_LOADER_ENTRY(PXInitialize),
        RAZOVA_LOADER_ENTRY(PXUninitialize),
        RAZOVA_LOADER_ENTRY(PXGetDefaultCacheSizeSync),
        RAZOVA_LOADER_ENTRY(PXProcessAtom),
    };
#undef RAZOVA_LOADER_ENTRY
    return entries;
}

/* Closes the library, if open, and clears the table but not the error text. */
static inline void RAZovaLoaderClose(RAZovaLibrary *library)
{
    char error[sizeof library->error];
    memcpy(error, library->error, sizeof error);
    if (library->module) {
#if defined(_WIN32)
        FreeLibrary(RAZOVA_LOADER_CAST(HMODULE, library->module));
#else
        dlclose(library->module);
#endif
    }
    memset(library, 0, sizeof *library);
    memcpy(library->error, error, sizeof error);
}

#if defined(_WIN32)
/* The system's message for a failed LoadLibraryA, on one line. */
static inline void RAZovaLoaderSystemText(DWORD code, char *text, DWORD size)
{
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text, size, NULL);
    if (n == 0 || n >= size) {
        snprintf(text, size, "no system message");
        return;
    }
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    text[n] = '\0';
}
#endif

/* Opens the library at path (null or empty: RAZOVA_DEFAULT_LIBRARY) and fills
 * every export. PXR_OK, or PXR_FAILED with library->error saying which file
 * or which ordinal is missing; after a failure nothing stays loaded and every
 * pointer is null. The table need not be cleared first, so a table still
 * holding a library must be unloaded before it is loaded again. */
static inline PXResult RAZovaLoad(RAZovaLibrary *library, const char *path)
{
    const RAZovaLoaderEntry *entries = RAZovaLoaderEntries();
    int ordinal;
    memset(library, 0, sizeof *library);
    if (!path || !path[0]) path = RAZOVA_DEFAULT_LIBRARY;

#if defined(_WIN32)
    library->module = LoadLibraryA(path);
    if (!library->module) {
        DWORD code = GetLastError();
        char text[256];
        RAZovaLoaderSystemText(code, text, sizeof text);
        snprintf(library->error, sizeof library->error, "cannot load the RAZova library %s: %s (error %lu)", path, text,
                 RAZOVA_LOADER_CAST(unsigned long, code));
        RAZovaLoaderClose(library);
        return PXR_FAILED;
    }
#else
    RAZovaExportByOrdinalFn lookup;
    void *symbol;
    library->module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library->module) {
        const char *text = dlerror();
        snprintf(library->error, sizeof library->error, "cannot load the RAZova library %s: %s", path,
                 text ? text : "not found");
        RAZovaLoaderClose(library);
        return PXR_FAILED;
    }
    symbol = dlsym(library->module, RAZOVA_LOOKUP_SYMBOL);
    if (!symbol) {
        snprintf(library->error, sizeof library->error, "%s is not a RAZova library: it lacks the symbol %s", path,
                 RAZOVA_LOOKUP_SYMBOL);
        RAZovaLoaderClose(library);
        return PXR_FAILED;
    }
    /* Copied, not cast: ISO C has no conversion from an object pointer to a
     * function pointer, POSIX makes their representations the same. */
    memcpy(&lookup, &symbol, sizeof lookup);
#endif

    for (ordinal = 1; ordinal <= 28; ++ordinal) {
        const RAZovaLoaderEntry *entry = &entries[ordinal - 1];
#if defined(_WIN32)
        FARPROC address = GetProcAddress(RAZOVA_LOADER_CAST(HMODULE, library->module),
                                         MAKEINTRESOURCEA(RAZOVA_LOADER_CAST(WORD, ordinal)));
#else
        void *address = lookup(ordinal);
#endif
        if (!address) {
            snprintf(library->error, sizeof library->error, "%s lacks the export with ordinal %d (%s)", path, ordinal,
                     entry->name);
            RAZovaLoaderClose(library);
            return PXR_FAILED;
        }
        memcpy(RAZOVA_LOADER_CAST(char *, RAZOVA_LOADER_CAST(void *, library)) + entry->offset, &address,
               sizeof address);
    }
    return PXR_OK;
}

/* Closes the library and clears the table; harmless on a table that holds
 * nothing. */
static inline void RAZovaUnload(RAZovaLibrary *library)
{
    library->error[0] = '\0';
    RAZovaLoaderClose(library);
}

#endif
