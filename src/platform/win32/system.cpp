// Time, sleep, memory for hosts, the code-pointer test and the wine check.
#include "platform/win32/win32.h"

#include <fcntl.h>
#include <io.h>

uint64_t OsGetSystemTimeAsFileTime()
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME file;
    if (!SystemTimeToFileTime(&now, &file)) return 0;
    return (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

uint64_t OsGetMonotonicTime()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const uint64_t c = static_cast<uint64_t>(count.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return c / f * 10000000ull + c % f * 10000000ull / f;
}

void OsSleep(uint32_t ms) { Sleep(ms); }

void *OsAllocateHostMemory(size_t size) { return LocalAlloc(LMEM_FIXED, size); }

void OsFreeHostMemory(void *memory)
{
    if (memory) LocalFree(memory);
}

void OsDebugOutput(const char *text)
{
    // Without a debugger the call still raises its exception and looks for
    // the system-wide monitor's buffer by name, a round trip to the kernel
    // for every job the worker serves.
    if (IsDebuggerPresent()) OutputDebugStringA(text);
}

std::FILE *OsOpenLogFile(const char *path, uint32_t flags)
{
    if (!path) return nullptr;
    if (!(flags & OS_FILE_FLAG_NO_LINK)) return std::fopen(path, "ab");
    // Append-only access: every write goes to the end, as O_APPEND does.
    OsHandle file =
        OsCreateFile(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OS_OPEN_ALWAYS, OS_FILE_FLAG_NO_LINK);
    if (!file) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE *stream = _fdopen(fd, "ab");
    if (!stream) _close(fd);
    return stream;
}

bool OsIsExecutableCode(const void *address)
{
    if (!address) return false;
    // IsBadCodePtr refuses unreadable addresses; on x86 it takes any readable
    // one, so the page's protection must also allow execution.
    FARPROC code = reinterpret_cast<FARPROC>(const_cast<void *>(address));
    if (IsBadCodePtr(code)) return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) != sizeof info) return false;
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS))) return false;
    const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return (info.Protect & executable) != 0;
}

bool OsRunningUnderWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
