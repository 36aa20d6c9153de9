/* The loader as a C host meets it: both public headers compile as strict
 * C99, the shipped library loads with every export under its own name, and
 * a missing file, lookup symbol or ordinal is refused with a text naming it.
 *   razova_loader_test LIBRARY FIXTURE
 * FIXTURE is a library with every ordinal but 17. */
#include "razova/razova.h"
#include "razova/razova_loader.h"
#include "razova/razova_names.h"

#include <stdio.h>
#include <string.h>

static int failures;

#define CHECK(condition, ...)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #condition);                                    \
            fprintf(stderr, __VA_ARGS__);                                                                              \
            fputc('\n', stderr);                                                                                       \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Each field of the table under the ordinal the public header gives it. */
#define FIELD(ordinal, name)                                                                                           \
    {                                                                                                                  \
        ordinal, #name, offsetof(RAZovaLibrary, name)                                                                  \
    }
static const struct {
    int ordinal;
    const char *name;
    size_t offset;
} FIELDS[] = {
    FIELD(PXORD_STARTUP, PXStartup),
    FIELD(PXORD_STARTUP_SYNC, PXStartupSync),
    FIELD(PXORD_INIT_SYNC, PXInitSync),
    FIELD(PXORD_SET_SCREEN_NAME, PXSetScreenName),
    FIELD(PXORD_SET_HOST, PXSetHost),
    FIELD(PXORD_SET_COMPRESSION, PXSetCompression),
    FIELD(PXORD_SHUTDOWN, PXShutdown),
    FIELD(PXORD_CLEAR_CACHE, PXClearCache),
    FIELD(PXORD_GET_CACHE_SIZE_SYNC, PXGetCacheSizeSync),
    FIELD(PXORD_SET_CACHE_SIZE, PXSetCacheSize),
    FIELD(PXORD_CONFIGURE_STATS, PXConfigureStats),
    FIELD(PXORD_SET_STAT_DUMP_FREQ, PXSetStatDumpFreq),
    FIELD(PXORD_GET_STAT_DUMP_FREQ_SYNC, PXGetStatDumpFreqSync),
    FIELD(PXORD_GET_STATS_BUFFER_SYNC, PXGetStatsBufferSync),
    FIELD(PXORD_GET_PERIODIC_STATS_UPDATE, PXGetPeriodicStatsUpdate),
    FIELD(PXORD_MONITOR_CONFIG, PXMonitorConfig),
    FIELD(PXORD_MONITOR_START, PXMonitorStart),
    FIELD(PXORD_MONITOR_SHUTDOWN, PXMonitorShutdown),
    FIELD(PXORD_IS_INITIALIZED, PXIsInitialized),
    FIELD(PXORD_GET_MAX_CACHE_SIZE_SYNC, PXGetMaxCacheSizeSync),
    FIELD(PXORD_CONFIGURE_STAT_COLLECTION_TYPE, PXConfigureStatCollectionType),
    FIELD(PXORD_SET_CLIENT_IP, PXSetClientIP),
    FIELD(PXORD_SET_HOST_NO_FIREWALL, PXSetHostNoFirewall),
    FIELD(PXORD_SET_SESSION_PROXY_INFO, PXSetSessionProxyInfo),
    FIELD(PXORD_INITIALIZE, PXInitialize),
    FIELD(PXORD_UNINITIALIZE, PXUninitialize),
    FIELD(PXORD_GET_DEFAULT_CACHE_SIZE_SYNC, PXGetDefaultCacheSizeSync),
    FIELD(PXORD_PROCESS_ATOM, PXProcessAtom),
};
#define FIELD_COUNT (sizeof FIELDS / sizeof FIELDS[0])

/* A field's value as an address (function and object pointers have one size
 * on both systems). */
static void *FieldAddress(const RAZovaLibrary *library, size_t offset)
{
    void *address;
    memcpy(&address, (const char *)library + offset, sizeof address);
    return address;
}

/* The export of an ordinal as the system gives it, without the loader. */
static void *SystemExport(const char *path, int ordinal)
{
    void *address = 0;
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    FARPROC found = module ? GetProcAddress(module, MAKEINTRESOURCEA(ordinal)) : 0;
    memcpy(&address, &found, sizeof address);
    if (module) FreeLibrary(module);
#else
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void *symbol = module ? dlsym(module, RAZOVA_LOOKUP_SYMBOL) : 0;
    RAZovaExportByOrdinalFn lookup;
    memcpy(&lookup, &symbol, sizeof lookup);
    if (symbol) address = lookup(ordinal);
    if (module) dlclose(module);
#endif
    return address;
}

static int TableIsEmpty(const RAZovaLibrary *library)
{
    size_t i;
    if (library->module) return 0;
    for (i = 0; i < FIELD_COUNT; ++i)
        if (FieldAddress(library, FIELDS[i].offset)) return 0;
    return 1;
}

static void LoadsTheShippedLibrary(const char *path)
{
    RAZovaLibrary razova;
    size_t i;
    CHECK(RAZovaLoad(&razova, path) == PXR_OK, "%s", razova.error);
    CHECK(razova.error[0] == '\0', "error text after a success: %s", razova.error);
    /* The library stays loaded here, so the system hands out the same
     * addresses. */
    for (i = 0; i < FIELD_COUNT; ++i) {
        void *expected = SystemExport(path, FIELDS[i].ordinal);
        CHECK(expected && FieldAddress(&razova, FIELDS[i].offset) == expected, "%s is not ordinal %d", FIELDS[i].name,
              FIELDS[i].ordinal);
    }
    if (failures) return;

    /* Calls from C, with the exports' calling convention, that touch no
     * shared object: every one answers before it looks at its arguments. */
    CHECK(razova.PXIsInitialized() == PXR_NOT_INITIALIZED, "PXIsInitialized");
    CHECK(razova.PXSetStatDumpFreq(0, 60) == PXR_NOT_INITIALIZED, "PXSetStatDumpFreq");
    CHECK(razova.PXSetSessionProxyInfo(0, 1, 0x7F000001u, 2, 3, 4, 0, 0, 0, 0) == PXR_NOT_INITIALIZED,
          "PXSetSessionProxyInfo");

    RAZovaUnload(&razova);
    CHECK(TableIsEmpty(&razova), "unload leaves a pointer behind");
    RAZovaUnload(&razova); /* twice is harmless */
    CHECK(TableIsEmpty(&razova), "second unload");
}

static void RefusesWhatIsNotTheLibrary(const char *fixture)
{
    static const struct {
        const char *path;
        const char *mentions[2];
    } CASES[] = {
#if defined(_WIN32)
        {"/nonexistent-razova-folder/razova.dll", {"/nonexistent-razova-folder/razova.dll", "cannot load"}},
#else
        {"/nonexistent-razova-folder/librazova.so.1", {"/nonexistent-razova-folder/librazova.so.1", "cannot load"}},
        {"libm.so.6", {"libm.so.6", RAZOVA_LOOKUP_SYMBOL}},
#endif
        {0, {"ordinal 17", "(PXMonitorStart)"}}, /* the fixture */
    };
    size_t i, m;
    for (i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
        const char *path = CASES[i].path ? CASES[i].path : fixture;
        RAZovaLibrary razova;
        memset(&razova, 0x5A, sizeof razova); /* the loader must not need a cleared table */
        CHECK(RAZovaLoad(&razova, path) == PXR_FAILED, "%s loaded", path);
        CHECK(TableIsEmpty(&razova), "%s: a refused load keeps a pointer", path);
        for (m = 0; m < 2; ++m)
            CHECK(strstr(razova.error, CASES[i].mentions[m]) != 0, "%s: \"%s\" lacks \"%s\"", path, razova.error,
                  CASES[i].mentions[m]);
        printf("refused %s: %s\n", path, razova.error);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: razova_loader_test LIBRARY FIXTURE\n");
        return 2;
    }
    LoadsTheShippedLibrary(argv[1]);
    RefusesWhatIsNotTheLibrary(argv[2]);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
