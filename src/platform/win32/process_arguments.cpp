// The arguments of a running process, Windows backend: the command line in
// its process parameters, read from its memory.
#include "platform/win32/win32.h"

#include <winternl.h>

#include <cstring>
#include <string>

namespace {

// Recovers another process's arguments by following pointers through its memory: the query gives
// the address of its PEB, the PEB leads to the process parameters, and these hold the command
// line's length and buffer. ReadCommandLine makes that walk in UTF-16; OsGetProcessArguments owns
// the handle around it, converts the text to the ANSI code page and has OsSplitCommandLine cut it
// up. A failed open or read gives false and an empty list.
typedef NTSTATUS(NTAPI *QueryInformationProcessFn)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

bool ReadCommandLine(HANDLE process, std::wstring *text)
{
    FARPROC address = GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess");
    if (!address) return false;
    QueryInformationProcessFn query;
    // Copies the pointer's bits, avoiding a cast between unrelated function types.
    std::memcpy(&query, &address, sizeof query);
    PROCESS_BASIC_INFORMATION basic;
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 || !basic.PebBaseAddress)
        return false;
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS parameters;
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) || !peb.ProcessParameters ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
        return false;
    // Length counts bytes without a terminator: 20 bytes make 10 characters.
    text->assign(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    return text->empty() || ReadProcessMemory(process, parameters.CommandLine.Buffer, &(*text)[0],
                                              parameters.CommandLine.Length, nullptr);
}

}  // namespace

bool OsGetProcessArguments(uint32_t processId, std::vector<std::string> *args)
{
    args->clear();
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return false;
    std::wstring wide;
    bool ok = ReadCommandLine(process, &wide);
    // Taken before CloseHandle, which may replace it.
    DWORD error = GetLastError();
    CloseHandle(process);
    if (!ok) {
        // The query returns a status instead of setting the last error, so a zero here still
        // becomes a failure code.
        SetLastError(error ? error : ERROR_GEN_FAILURE);
        return false;
    }
    int size =
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), &text[0], size, nullptr, nullptr);
    *args = OsSplitCommandLine(text.c_str());
    return true;
}
