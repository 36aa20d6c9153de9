// Processes, the process list, shared libraries and the environment.
#include "platform/win32/win32.h"

#include <tlhelp32.h>

#include <cstdlib>
#include <cstring>
#include <string>

OsHandle OsCreateProcess(const char *exePath, const char *commandLine, const char *currentDirectory,
                         uint32_t *processId, uint32_t creationFlags)
{
    if (processId) *processId = 0;
    if (Win32FaultHit(OS_FAULT_CREATE_PROCESS)) return nullptr;
    if (!exePath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The child's C run-time takes the first word of its command line as
    // argv[0]. The caller's line has no program name, so put the quoted
    // executable in front: the child then sees exactly the caller's
    // arguments as argv[1..], as on POSIX. A Windows file name cannot hold a
    // quote, so no escaping is needed.
    std::string line = "\"";
    line += exePath;
    line += "\"";
    if (commandLine && *commandLine) {
        if (*commandLine != ' ' && *commandLine != '\t') line += ' ';
        line += commandLine;
    }
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    const DWORD flags = (creationFlags & OS_CREATE_NEW_PROCESS_GROUP) ? CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessA(exePath, &line[0], nullptr, nullptr, FALSE, flags, nullptr, currentDirectory, &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    if (processId) *processId = info.dwProcessId;
    return info.hProcess;
}

uint32_t OsWaitForProcessReady(OsHandle process, const char *readyEventName, uint32_t timeoutMs)
{
    ULONGLONG start = GetTickCount64();
    DWORD state = WaitForSingleObject(process, 0);
    if (state == WAIT_FAILED) return OS_WAIT_FAILED;
    if (state == WAIT_OBJECT_0) return OS_WAIT_OBJECT_0;  // ended: nothing to wait for
    // A program with a message loop says so here; a console proxy makes the
    // call fail at once, and its exit event is the sign that it is ready.
    WaitForInputIdle(process, timeoutMs);
    if (!readyEventName) return OS_WAIT_OBJECT_0;
    for (;;) {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, readyEventName);
        if (event) {
            CloseHandle(event);
            return OS_WAIT_OBJECT_0;
        }
        ULONGLONG elapsed = GetTickCount64() - start;
        if (timeoutMs != OS_INFINITE && elapsed >= timeoutMs) return OS_WAIT_TIMEOUT;
        // Waiting on the process both paces the polling and notices its end.
        DWORD slice = 10;
        if (timeoutMs != OS_INFINITE && timeoutMs - elapsed < slice) slice = static_cast<DWORD>(timeoutMs - elapsed);
        DWORD outcome = WaitForSingleObject(process, slice);
        if (outcome == WAIT_OBJECT_0) return OS_WAIT_OBJECT_0;
        if (outcome == WAIT_FAILED) return OS_WAIT_FAILED;
    }
}

OsHandle OsOpenProcess(uint32_t processId)
{
    const DWORD wait = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    HANDLE process = OpenProcess(wait | PROCESS_TERMINATE, FALSE, processId);
    if (!process) process = OpenProcess(wait, FALSE, processId);  // someone else's: wait only
    if (!process) return nullptr;
    // Windows still opens a process that has ended while its object lives
    // on; to the caller, as on POSIX, an ended process is not running.
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        CloseHandle(process);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return process;
}

bool OsTerminateProcess(OsHandle process) { return TerminateProcess(process, 1) != FALSE; }

uint32_t OsGetCurrentProcessId() { return GetCurrentProcessId(); }

uint32_t OsGetProcessId(OsHandle process) { return GetProcessId(process); }

bool OsEnumProcesses(OsProcessVisitor visit, void *context)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry;
    ZeroMemory(&entry, sizeof entry);
    entry.dwSize = sizeof entry;
    bool ok = Process32First(snapshot, &entry) != FALSE;
    while (ok) {
        if (!visit(entry.th32ProcessID, entry.szExeFile, context)) break;
        ok = Process32Next(snapshot, &entry) != FALSE;
    }
    CloseHandle(snapshot);
    return true;
}

bool OsProcessListName(const char *exePath, char *out, size_t outSize)
{
    if (!exePath || !*exePath || !out || outSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Resolved from the current directory, as CreateProcess takes a
    // relative path; '/' separates as well as '\\'.
    char full[MAX_PATH * 4];
    char *name = nullptr;
    DWORD n = GetFullPathNameA(exePath, sizeof full, full, &name);
    if (n == 0 || n >= sizeof full) {
        if (n >= sizeof full) SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);  // a directory, not a file
        return false;
    }
    size_t length = std::strlen(name);
    if (length >= outSize) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::memcpy(out, name, length + 1);
    return true;
}

bool OsExecutableRuns(const char *exeFileName)
{
    if (!exeFileName || !*exeFileName) return false;
    struct Search {
        const char *name;
        bool found;
    } search = {exeFileName, false};
    auto visit = [](uint32_t, const char *name, void *context) {
        Search *s = static_cast<Search *>(context);
        s->found = _stricmp(name, s->name) == 0;
        return !s->found;
    };
    return OsEnumProcesses(visit, &search) && search.found;
}

void *OsLoadLibrary(const char *path) { return LoadLibraryA(path); }

void *OsGetLibrarySymbol(void *library, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void *OsGetLibraryExport(void *library, int ordinal)
{
    // Ordinals are 16-bit; GetProcAddress would read a larger value as a
    // pointer to a name.
    if (!library || ordinal < 1 || ordinal > 0xFFFF) return nullptr;
    return reinterpret_cast<void *>(
        GetProcAddress(static_cast<HMODULE>(library), MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
}

void OsFreeLibrary(void *library)
{
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

bool OsSetEnvironment(const char *name, const char *value)
{
    if (!name || !*name || !value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The system's block is what children inherit; the C run-time keeps its
    // own copy for getenv.
    if (!SetEnvironmentVariableA(name, value)) return false;
    std::string assignment = std::string(name) + "=" + value;
    return _putenv(assignment.c_str()) == 0;
}

bool OsGetExecutablePath(char *out, size_t outSize)
{
    if (!out || outSize == 0) return false;
    DWORD capacity = outSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(outSize);
    DWORD n = GetModuleFileNameA(nullptr, out, capacity);
    if (n == 0 || n >= capacity) {
        out[0] = '\0';
        if (n >= capacity) SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    return true;
}
