// ELF has no ordinals: the library answers for them through one symbol.
#include "platform/platform.h"

void *OsGetLibraryExport(void *library, int ordinal)
{
    typedef void *(*Lookup)(int);
    Lookup lookup = reinterpret_cast<Lookup>(OsGetLibrarySymbol(library, "RAZovaExportByOrdinal"));
    return lookup ? lookup(ordinal) : nullptr;
}
