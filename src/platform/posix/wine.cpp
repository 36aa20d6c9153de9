// Only the Windows build can find itself under wine.
#include "platform/platform.h"

bool OsRunningUnderWine() { return false; }
