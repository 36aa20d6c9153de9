// The ordinal table: the only way in from a host.
#include "api/exports.h"
#include "core/lifecycle.h"
#include "platform/export.h"

namespace {

// The index is the ordinal itself, which is why slot 0 holds null. Hosts know a function only by
// its number, so entries must keep their places and a new one goes at the end, together with a
// larger array size and a larger bound in RAZovaExportByOrdinal. Slots 19, 25 and 26 are not among
// the declarations in api/exports.h.
void *const ORDINAL_TABLE[29] = {
    nullptr,
    reinterpret_cast<void *>(PXStartup),                      // 1
    reinterpret_cast<void *>(PXStartupSync),                  // 2
    reinterpret_cast<void *>(PXInitSync),                     // 3
    reinterpret_cast<void *>(PXSetScreenName),                // 4
    reinterpret_cast<void *>(PXSetHost),                      // 5
    reinterpret_cast<void *>(PXSetCompression),               // 6
    reinterpret_cast<void *>(PXShutdown),                     // 7
    reinterpret_cast<void *>(PXClearCache),                   // 8
    reinterpret_cast<void *>(PXGetCacheSizeSync),             // 9
    reinterpret_cast<void *>(PXSetCacheSize),                 // 10
    reinterpret_cast<void *>(PXConfigureStats),               // 11
    reinterpret_cast<void *>(PXSetStatDumpFreq),              // 12
    reinterpret_cast<void *>(PXGetStatDumpFreqSync),          // 13
    reinterpret_cast<void *>(PXGetStatsBufferSync),           // 14
    reinterpret_cast<void *>(PXGetPeriodicStatsUpdate),       // 15
    reinterpret_cast<void *>(PXMonitorConfig),                // 16
    reinterpret_cast<void *>(PXMonitorStart),                 // 17
    reinterpret_cast<void *>(PXMonitorShutdown),              // 18
    reinterpret_cast<void *>(PXIsInitialized),                // 19
    reinterpret_cast<void *>(PXGetMaxCacheSizeSync),          // 20
    reinterpret_cast<void *>(PXConfigureStatCollectionType),  // 21
    reinterpret_cast<void *>(PXSetClientIP),                  // 22
    reinterpret_cast<void *>(PXSetHostNoFirewall),            // 23
    reinterpret_cast<void *>(PXSetSessionProxyInfo),          // 24
    reinterpret_cast<void *>(PXInitialize),                   // 25
    reinterpret_cast<void *>(PXUninitialize),                 // 26
    reinterpret_cast<void *>(PXGetDefaultCacheSizeSync),      // 27
    reinterpret_cast<void *>(PXProcessAtom),                  // 28
};

}  // namespace

// The result carries no type: the caller must cast it to the exact signature and calling
// convention of the function behind that number.
extern "C" OS_EXPORT_SYMBOL void *RAZovaExportByOrdinal(int ordinal)
{
    // The bound is the last index of the table, one less than its 29 slots. Ordinal 28 gives
    // PXProcessAtom, while 0, 29 and negative numbers give null.
    if (ordinal < 1 || ordinal > 28) return nullptr;
    return ORDINAL_TABLE[ordinal];
}
