// Interrupts and terminals for command-line programs, Windows backend.
#include "platform/win32/win32.h"

namespace {

HANDLE g_interruptEvent = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD type)
{
    SetEvent(g_interruptEvent);
    // The system ends the process as soon as this returns from a close,
    // log-off or shutdown (after 5 s at the latest): hold it so that the
    // program can shut down meanwhile; its own exit ends this thread.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(5000);
    return TRUE;
}

}  // namespace

bool OsWatchInterrupts(OsHandle event)
{
    if (g_interruptEvent || !event) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    g_interruptEvent = event;
    return SetConsoleCtrlHandler(&OnConsoleControl, TRUE) != FALSE;
}

bool OsColourTerminal(int stream)
{
    if (stream != 1 && stream != 2) return false;
    HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !handle || !GetConsoleMode(handle, &mode)) return false;
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}
