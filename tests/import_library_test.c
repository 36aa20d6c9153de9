/* A Windows host that links razova.dll by name through its import library:
 * the names resolve to ordinals, so the DLL itself exports none. The build
 * also checks that this program imports the DLL by ordinal only. */
#include "razova/razova.h"

#include <stdio.h>

/* Declared as such a host declares them, after the function types. */
PXResult RAZOVA_CALL PXIsInitialized(void);
PXResult RAZOVA_CALL PXSetStatDumpFreq(PXCompletionCallback callback, int32_t minutes);

int main(void)
{
    /* Both answer before they touch anything, so each shows that its name
     * reached its own export. */
    PXResult initialized = PXIsInitialized();
    PXResult frequency = PXSetStatDumpFreq(0, 60);
    printf("PXIsInitialized %d, PXSetStatDumpFreq %d\n", initialized, frequency);
    return initialized == PXR_NOT_INITIALIZED && frequency == PXR_NOT_INITIALIZED ? 0 : 1;
}
