// The DLL's entry point: no per-thread notifications, and nothing else. The
// host initialises and tears down through the exports.
#include "platform/win32/win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
