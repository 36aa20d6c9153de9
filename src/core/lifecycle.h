// Initialisation and teardown, and the three lifecycle exports.
#pragma once

#include <cstdint>

#include "core/state.h"

bool CreateLibraryResources(int32_t isPrimary);
bool TeardownLibrary();
void ReleaseWorkerResources();
void ReleaseStringSettings();
bool StartWinsock();
bool StartWorker();

extern "C" {
PXResult RAZOVA_CALL PXInitialize(int32_t isPrimary);
PXResult RAZOVA_CALL PXUninitialize(void);
PXResult RAZOVA_CALL PXIsInitialized(void);
}
