// What the Win32 backend's files share. Nothing outside win32/ sees it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

// An armed fault of this kind fires: the injected code becomes the thread's
// last error and the caller fails as the real call would.
inline bool Win32FaultHit(OsFaultPoint point)
{
    uint32_t error = 0;
    if (!OsFaultHit(point, &error)) return false;
    SetLastError(error);
    return true;
}

// The same for socket calls, whose errors are read with WSAGetLastError.
inline bool Win32SocketFaultHit(OsFaultPoint point)
{
    uint32_t error = 0;
    if (!OsFaultHit(point, &error)) return false;
    WSASetLastError(static_cast<int>(error));
    return true;
}

// snprintf into a fixed buffer; false when the text did not fit.
inline bool Win32Format(char *out, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < size;
}
