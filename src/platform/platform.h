// The operating-system layer. Everything outside src/platform/ reaches the
// system only through this header and the C++ standard library.
//
// The interface follows the Windows kernel semantics the library is written
// against, with the same numeric constants, so that the Win32 backend is a
// thin pass-through and the POSIX backend imitates it. Every call that fails
// leaves an error code for OsGetLastError() on the calling thread; socket
// calls leave theirs for OsSocketError(), numbered as Winsock numbers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Handles: one type for every kernel object (mutex, event, semaphore, timer,
// process, thread, file). Null is "not held"; closing null is harmless.
typedef void *OsHandle;

bool OsCloseHandle(OsHandle handle);

// Error codes reported by OsGetLastError (Windows numbering).
enum : uint32_t {
    OS_ERROR_SUCCESS = 0,
    OS_ERROR_FILE_NOT_FOUND = 2,
    OS_ERROR_PATH_NOT_FOUND = 3,
    OS_ERROR_ACCESS_DENIED = 5,
    OS_ERROR_INVALID_HANDLE = 6,
    OS_ERROR_NOT_ENOUGH_MEMORY = 8,
    OS_ERROR_SHARING_VIOLATION = 32,
    OS_ERROR_NOT_SUPPORTED = 50,
    OS_ERROR_INVALID_PARAMETER = 87,
    OS_ERROR_BUFFER_OVERFLOW = 111,
    OS_ERROR_INVALID_NAME = 123,
    OS_ERROR_ALREADY_EXISTS = 183,
    OS_ERROR_TOO_MANY_POSTS = 298,
    OS_ERROR_NOT_OWNER = 288,
    OS_ERROR_GEN_FAILURE = 31,
};

uint32_t OsGetLastError();
void OsSetLastError(uint32_t code);

// The system's message text for an error code of OsGetLastError (the text
// FormatMessage gives on Windows, strerror's on POSIX), without a trailing
// line break. Always zero-terminated; cut to fit.
void OsFormatErrorMessage(uint32_t code, char *buffer, size_t size);

// ---------------------------------------------------------------------------
// Waiting. Results as WaitForSingleObject / WaitForMultipleObjects give them.
enum : uint32_t {
    OS_WAIT_OBJECT_0 = 0x00000000,
    OS_WAIT_ABANDONED_0 = 0x00000080,
    OS_WAIT_TIMEOUT = 0x00000102,
    OS_WAIT_FAILED = 0xFFFFFFFF,
    OS_INFINITE = 0xFFFFFFFF,
    OS_MAXIMUM_WAIT_OBJECTS = 64,
};

// Waits for one object. A mutex is acquired (recursively); an auto-reset
// event, a semaphore count or a timer expiry is consumed.
uint32_t OsWaitForSingleObject(OsHandle handle, uint32_t timeoutMs);

// Waits until any of count (1..64) objects is signalled. The result names the
// lowest-index signalled member (OS_WAIT_OBJECT_0 + i) and consumes only that
// member. An invalid or null handle in the set gives OS_WAIT_FAILED. On POSIX
// a mutex cannot be a member of a multiple wait (OS_WAIT_FAILED).
uint32_t OsWaitForMultipleObjects(uint32_t count, const OsHandle *handles, uint32_t timeoutMs);

// Lets go of what the calling thread's multiple waits keep from one wait to
// the next (POSIX: the registration of its last set and a helper thread
// that watches the members other processes and the kernel signal); its next
// multiple wait makes them again. A thread that made multiple waits calls
// it before it ends, so that nothing of it is left once it has. Windows:
// nothing to let go.
void OsReleaseWaitState();

// ---------------------------------------------------------------------------
// Mutexes: owned by a thread, recursive. A named mutex is shared by every
// process of the user on the machine. A mutex whose owner ended while holding
// it is handed to the next waiter with OS_WAIT_ABANDONED_0 and stays usable.
// When the name already existed, *alreadyExisted is set and the caller does
// not own it even if it asked to (Windows' ERROR_ALREADY_EXISTS rule).
// A null name makes a mutex private to the process.
OsHandle OsCreateMutex(bool initialOwner, const char *name, bool *alreadyExisted);
bool OsReleaseMutex(OsHandle mutex);
// True while some process holds a handle to the named mutex; opens
// nothing that would make it exist.
bool OsNamedMutexExists(const char *name);

// ---------------------------------------------------------------------------
// Events. A named event exists exactly while some process holds a handle to
// it; a signalled state does not outlive its last holder. On POSIX named
// events are always manual-reset (auto-reset named events are refused).
// Creating a named event that exists opens it (its state is left alone) and
// reports OS_ERROR_ALREADY_EXISTS through OsGetLastError.
enum : uint32_t {
    OS_EVENT_MODIFY_STATE = 0x0002,
    OS_SYNCHRONIZE = 0x00100000,
    OS_EVENT_ALL_ACCESS = 0x001F0003,
};
OsHandle OsCreateEvent(bool manualReset, bool initialState, const char *name);
// Opens an existing named event; null when no process holds it. The access
// mask matters only on Windows (EVENT_MODIFY_STATE cannot be waited on there).
OsHandle OsOpenEvent(uint32_t access, const char *name);
bool OsSetEvent(OsHandle event);
bool OsResetEvent(OsHandle event);
// How many events this process has set so far (OsSetEvent calls, wrapping).
// A thread that works between its waits compares two readings to learn,
// without a system call, whether one of its events may have been set
// meanwhile. Not counted: events set by other processes, timers, processes
// and threads that end.
uint32_t OsEventSets();

// An unnamed auto-reset event, created unset, that is only ever waited on
// alone: OsWaitForSingleObject, OsSetEvent, OsResetEvent and OsCloseHandle
// take it; never put it in a multiple wait (POSIX refuses it there with
// OS_ERROR_NOT_SUPPORTED). On POSIX it is a word in memory that the waiter
// sleeps on, with no descriptor: a set and a wait make one system call
// each where an eventfd's wait made two, and its sets are not counted by
// OsEventSets, since no multiple wait can hold it. Windows: a kernel event.
OsHandle OsCreateSingleWaitEvent();

// ---------------------------------------------------------------------------
// Counting semaphore (unnamed). A release past the maximum fails with
// OS_ERROR_TOO_MANY_POSTS and changes nothing.
OsHandle OsCreateSemaphore(int32_t initialCount, int32_t maximumCount);
bool OsReleaseSemaphore(OsHandle semaphore, int32_t releaseCount, int32_t *previousCount);

// ---------------------------------------------------------------------------
// Waitable timers (unnamed, auto-reset: a wait consumes the expiry).
// dueTime is in 100-ns units: negative is relative to now, positive is an
// absolute FILETIME (UTC). periodMs 0 fires once; a negative period is
// refused (OS_ERROR_INVALID_PARAMETER), as Windows refuses it. Re-arming
// replaces the earlier arming.
OsHandle OsCreateWaitableTimer();
bool OsSetWaitableTimer(OsHandle timer, int64_t dueTime, int32_t periodMs);
bool OsCancelWaitableTimer(OsHandle timer);

// ---------------------------------------------------------------------------
// Threads. The handle is signalled when the thread has ended.
typedef uint32_t (*OsThreadProc)(void *argument);
OsHandle OsCreateThread(OsThreadProc proc, void *argument);

// ---------------------------------------------------------------------------
// Processes. The handle is signalled when the process has ended.
//
// Starts exePath with commandLine (arguments only, no program name, split on
// POSIX by the Windows C run-time rules, see OsSplitCommandLine), in
// currentDirectory (null: the caller's), with the caller's environment. A
// relative exePath is taken from the caller's current directory, never from
// currentDirectory. No descriptor or handle of the caller but standard
// input, output and error reaches the child. On failure: null, and
// OsGetLastError names the cause.
//
// OS_CREATE_NEW_PROCESS_GROUP (CreateProcess's flag of that name) starts it
// as the first of a process group of its own: a Ctrl+C at the caller's
// terminal or console (SIGINT to its foreground process group on POSIX,
// CTRL_C_EVENT on Windows) does not reach it.
enum : uint32_t { OS_CREATE_NEW_PROCESS_GROUP = 0x00000200 };
OsHandle OsCreateProcess(const char *exePath, const char *commandLine, const char *currentDirectory,
                         uint32_t *processId, uint32_t creationFlags = 0);

// Waits until a newly started process is ready (WaitForInputIdle's role):
// on POSIX, until the named event readyEventName exists, the process has
// ended, or timeoutMs passed. Returns OS_WAIT_OBJECT_0 when ready, else
// OS_WAIT_TIMEOUT or OS_WAIT_FAILED.
uint32_t OsWaitForProcessReady(OsHandle process, const char *readyEventName, uint32_t timeoutMs);

// The arguments a running process was started with, its program first (on
// Windows its command line split by OsSplitCommandLine). False when the
// process is gone or out of reach.
bool OsGetProcessArguments(uint32_t processId, std::vector<std::string> *args);
// Opens a process that is not our child, only to wait for its end.
OsHandle OsOpenProcess(uint32_t processId);
bool OsTerminateProcess(OsHandle process);
uint32_t OsGetCurrentProcessId();
uint32_t OsGetProcessId(OsHandle process);

// Calls visit for every running process with its id and executable file name
// (no directory); stops when visit answers false. False when the list cannot
// be taken.
typedef bool (*OsProcessVisitor)(uint32_t processId, const char *exeFileName, void *context);
bool OsEnumProcesses(OsProcessVisitor visit, void *context);

// The executable file name under which a process started from exePath (as
// OsCreateProcess takes it: a relative path from the caller's current
// directory) shows to OsEnumProcesses, in the case the path gives it, into
// out[outSize]: the last piece of the full path; on POSIX once symbolic
// links are resolved, since the kernel lists the file they lead to. False
// when there is none or it does not fit.
bool OsProcessListName(const char *exePath, char *out, size_t outSize);
// True when a process runs from an executable of that file name (as
// OsProcessListName gives it). POSIX: among the calling user's processes
// (by effective user id), the name compared exactly; Windows: among all
// processes, ignoring case. False also when the list cannot be taken.
bool OsExecutableRuns(const char *exeFileName);

// The Windows C run-time rules for splitting a command line into arguments:
// white space separates; double quotes group; 2n back-slashes before a quote
// give n back-slashes and the quote delimits, 2n+1 give n and a literal
// quote; back-slashes elsewhere are literal; "" inside a quoted part gives a
// literal quote.
std::vector<std::string> OsSplitCommandLine(const char *commandLine);
// One argument quoted so that OsSplitCommandLine (and the Windows C
// run-time) gives it back unchanged.
std::string OsQuoteArgument(const std::string &arg);

// ---------------------------------------------------------------------------
// Files. Access and share bits, dispositions and flags as CreateFileA takes
// them. Share mode 0 excludes every other open of the file, in this process
// or another; a refused open reports OS_ERROR_SHARING_VIOLATION. Null on
// failure (never an "invalid handle value"). OS_FILE_FLAG_NO_LINK refuses
// (OS_ERROR_ACCESS_DENIED) a path whose last component is a symbolic link
// (POSIX) or a reparse point (Windows), instead of opening or creating
// what it points at.
enum : uint32_t {
    OS_GENERIC_READ = 0x80000000u,
    OS_GENERIC_WRITE = 0x40000000u,
    OS_FILE_SHARE_READ = 0x00000001u,
    OS_FILE_SHARE_WRITE = 0x00000002u,
    OS_CREATE_ALWAYS = 2,
    OS_OPEN_EXISTING = 3,
    OS_OPEN_ALWAYS = 4,
    OS_FILE_FLAG_WRITE_THROUGH = 0x80000000u,
    OS_FILE_FLAG_NO_LINK = 0x00200000u,  // FILE_FLAG_OPEN_REPARSE_POINT's bit
};
OsHandle OsCreateFile(const char *path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags);
bool OsReadFile(OsHandle file, void *buffer, uint32_t size, uint32_t *bytesRead);
bool OsWriteFile(OsHandle file, const void *data, uint32_t size, uint32_t *bytesWritten);
bool OsSetFilePointer(OsHandle file, uint64_t offsetFromStart);
// Reads and writes at an offset, so that threads may share one handle
// without a seek between them. They take no part in the position the calls
// above use on POSIX, but move it on Windows: a handle read or written at
// offsets is best used at offsets only. A read that reaches the end is
// short, not failed.
bool OsReadFileAt(OsHandle file, uint64_t offset, void *buffer, uint32_t size, uint32_t *bytesRead);
bool OsWriteFileAt(OsHandle file, uint64_t offset, const void *data, uint32_t size, uint32_t *bytesWritten);
bool OsGetFileSize(OsHandle file, uint64_t *size);
bool OsFlushFileBuffers(OsHandle file);
// Looks a file up without opening it (FindFirstFile's role): true and its
// size when it exists and is not a directory.
bool OsFindFile(const char *path, uint64_t *size);
bool OsDirectoryExists(const char *path);

// Paths. OS_PATH_SEPARATOR is '/' on POSIX and '\\' on Windows.
enum : size_t { OS_PATH_BUFFER = 1024 };
extern const char OS_PATH_SEPARATOR;
// directory + separator (unless it already ends in one) + fileName into
// out[OS_PATH_BUFFER]. Refuses (false) an empty directory or a path that
// does not fit: a path is never cut.
bool OsJoinPath(const char *directory, const char *fileName, char *out, size_t outSize);
// The root whose free space GetDiskFreeSpaceEx measures for a directory: the
// drive root on Windows ("C:\\"), the directory itself on POSIX.
bool OsDriveRootOf(const char *directory, char *out, size_t outSize);
// Free bytes available to the caller on the file system holding root (POSIX:
// the nearest existing ancestor of root).
bool OsGetDiskFreeSpace(const char *root, uint64_t *freeBytesAvailable);

// ---------------------------------------------------------------------------
// Sockets (IPv4 TCP). Addresses are in network byte order (as in_addr.s_addr
// and inet_addr give them), ports in host order.
typedef uintptr_t OsSocket;
const OsSocket OS_INVALID_SOCKET = ~static_cast<OsSocket>(0);
const uint32_t OS_INADDR_ANY = 0;
const uint32_t OS_INADDR_NONE = 0xFFFFFFFFu;

// Socket error codes (Winsock numbering).
enum : int {
    OS_WSAEINTR = 10004,
    OS_WSAEACCES = 10013,
    OS_WSAEFAULT = 10014,
    OS_WSAEINVAL = 10022,
    OS_WSAEWOULDBLOCK = 10035,
    OS_WSAENOTSOCK = 10038,
    OS_WSAEADDRINUSE = 10048,
    OS_WSAEADDRNOTAVAIL = 10049,
    OS_WSAENETDOWN = 10050,
    OS_WSAENETUNREACH = 10051,
    OS_WSAECONNABORTED = 10053,
    OS_WSAECONNRESET = 10054,
    OS_WSAENOTCONN = 10057,
    OS_WSAETIMEDOUT = 10060,
    OS_WSAECONNREFUSED = 10061,
    OS_WSANOTINITIALISED = 10093,
};

// WSAStartup's role: 0 on success with the granted version (low byte major,
// high byte minor, as WSAStartup's wVersion). POSIX grants what is asked.
int OsSocketStartup(uint16_t requestedVersion, uint16_t *grantedVersion);
void OsSocketCleanup();
int OsSocketError();

OsSocket OsTcpSocket();
bool OsSetLinger(OsSocket s, bool on, uint16_t seconds);
// Lets a later bind take a port whose last connections are still waiting out
// their close (TIME_WAIT), as Winsock's bind always does; never a port that
// a listener holds. SO_REUSEADDR on POSIX, nothing to set on Windows.
bool OsSetReuseAddress(OsSocket s);
bool OsBind(OsSocket s, uint32_t address, uint16_t port);
bool OsListen(OsSocket s, int backlog);
OsSocket OsAccept(OsSocket s);
bool OsConnect(OsSocket s, uint32_t address, uint16_t port);
// Bytes sent or received, -1 on failure; OsRecv gives 0 when the peer closed.
int OsSend(OsSocket s, const char *data, int length);
int OsRecv(OsSocket s, char *buffer, int capacity);
// select's role for one socket: 1 readable, 0 nothing within timeoutMs, -1
// failure.
int OsWaitReadable(OsSocket s, uint32_t timeoutMs);
bool OsCloseSocket(OsSocket s);
// The port a bound socket has (0 on failure).
uint16_t OsSocketPort(OsSocket s);
// The IPv4 address of the peer of a connected socket (getpeername).
bool OsPeerAddress(OsSocket s, uint32_t *address);
// Non-blocking mode on or off (O_NONBLOCK; FIONBIO on Windows, where an
// accepted socket takes the mode of its listener).
bool OsSetNonBlocking(OsSocket s, bool on);
// A send that cannot go on for timeoutMs fails instead of waiting for ever.
bool OsSetSendTimeout(OsSocket s, uint32_t timeoutMs);
// connect with a deadline: started non-blocking, waited for up to
// timeoutMs, and the socket left blocking. False when it failed or did not
// finish in time (OS_WSAETIMEDOUT); the caller closes the socket, which
// also ends a connect still under way.
bool OsConnectWithin(OsSocket s, uint32_t address, uint16_t port, uint32_t timeoutMs);

// poll's role over many sockets (WSAPoll on Windows). Errors and hang-ups
// are reported whether asked for or not.
enum : short {
    OS_POLL_IN = 1,
    OS_POLL_OUT = 2,
    OS_POLL_ERROR = 4,
    OS_POLL_HANGUP = 8,
};
struct OsPollEntry {
    OsSocket socket;
    short events;   // OS_POLL_IN and/or OS_POLL_OUT
    short revents;  // set by OsPollSockets
};
// Entries that have events, 0 when none came within timeoutMs, -1 on
// failure.
int OsPollSockets(OsPollEntry *entries, size_t count, uint32_t timeoutMs);

// inet_addr's role: the address of a dotted IPv4 text, OS_INADDR_NONE if it
// is not one.
uint32_t OsParseIPv4(const char *text);
// inet_ntoa's role: dotted text into out (at least 16 bytes).
bool OsFormatIPv4(uint32_t address, char *out, size_t outSize);
// gethostbyname's role: the first IPv4 address of a host name.
bool OsResolveHostIPv4(const char *hostName, uint32_t *address);
uint32_t OsHostToNet32(uint32_t value);
uint16_t OsHostToNet16(uint16_t value);

// Who listens on a loopback TCP port. A connection to 127.0.0.1:port can
// reach a listener bound to 127.0.0.1, to the IPv4 wildcard or to the IPv6
// wildcard (dual stack): the port is the process's only when every such
// listener is a socket that process holds. No listener at all is not owned.
// UNKNOWN: the listeners or their owner could not be seen (a table that
// cannot be read, a process we may not look into, a row naming no owner);
// OsGetLastError says why.
enum OsListenerOwner : int32_t {
    OS_LISTENER_OWNED = 0,
    OS_LISTENER_NOT_OWNED = 1,
    OS_LISTENER_UNKNOWN = 2,
};
// What an earlier OWNED answer learnt, so that the next check of the same
// process and port costs less; it never replaces reading the listeners.
// Start from a default-constructed one; the backend owns the contents.
struct OsListenerMemo {
    uint32_t processId = 0;
    uint16_t port = 0;
    uint64_t socketId = 0;  // POSIX: the listener's inode
    int32_t slot = -1;      // POSIX: its descriptor number in the process
    uint64_t cookie = 0;    // POSIX: the kernel's never reused id of that listener, 0 for none
    int32_t query = -1;     // POSIX: the sock_diag socket kept for the next check
};
// memo may be null. A memo keeps what the checks need again (on POSIX a
// descriptor): the thread that holds it gives it back with
// OsForgetListenerMemo when it has no more checks to make.
OsListenerOwner OsTcpListenerOwnedBy(uint16_t port, uint32_t processId, OsListenerMemo *memo);
// Closes what the memo keeps; it then starts afresh. Harmless on a memo
// that keeps nothing.
void OsForgetListenerMemo(OsListenerMemo *memo);

// ---------------------------------------------------------------------------
// Time and the rest.
// The current UTC time as a FILETIME: 100-ns units since 1601-01-01.
uint64_t OsGetSystemTimeAsFileTime();
// A clock that only ever goes forward, in 100-ns units from an arbitrary
// start: for measuring how long ago something happened, whatever is done to
// the wall clock meanwhile.
uint64_t OsGetMonotonicTime();
void OsSleep(uint32_t ms);
// Memory the library hands over to a host for good, which the host releases
// with the system's ordinary call whatever run-time it uses: malloc, for
// free(), on POSIX; fixed LocalAlloc, for LocalFree, on Windows. Null when
// none can be had.
void *OsAllocateHostMemory(size_t size);
// Gives back memory the library handed over (free() on POSIX, LocalFree on
// Windows), as a host does; null is harmless.
void OsFreeHostMemory(void *memory);
// OutputDebugStringA's role: the text to an attached debugger; nothing on POSIX.
void OsDebugOutput(const char *text);
// Opens a log file for appending in binary mode, creating it readable by its
// owner alone (POSIX: mode 0600, whatever the umask; Windows: the access its
// folder gives a new file). With OS_FILE_FLAG_NO_LINK a symbolic link (a
// reparse point) in its place is refused, as OsCreateFile does. Null when
// it cannot be opened.
std::FILE *OsOpenLogFile(const char *path, uint32_t flags = 0);
// Atomically stores value into *target and answers the value it held.
OsHandle OsExchangeHandle(OsHandle volatile *target, OsHandle value);
// IsBadCodePtr's role, inverted: true when address points into executable
// code of this process; null is refused.
bool OsIsExecutableCode(const void *address);

// Shared libraries, for hosts: dlopen/LoadLibraryA and dlsym/GetProcAddress.
void *OsLoadLibrary(const char *path);
void *OsGetLibrarySymbol(void *library, const char *name);
void OsFreeLibrary(void *library);
// An export by ordinal, as a host reaches the library's operations: on
// Windows GetProcAddress with the ordinal; elsewhere, since ELF has no
// ordinals, through the library's lookup symbol RAZovaExportByOrdinal. Null
// when the library has no such export.
void *OsGetLibraryExport(void *library, int ordinal);
// Sets a variable of this process's environment (inherited by children).
bool OsSetEnvironment(const char *name, const char *value);
// The full path of the running executable.
bool OsGetExecutablePath(char *out, size_t outSize);
// For command-line programs: from this call on, Ctrl+C and a request to
// end (SIGINT and SIGTERM on POSIX, the console's control events on
// Windows) set `event` instead of ending the process. Once per process.
bool OsWatchInterrupts(OsHandle event);
// True when standard output (stream 1) or error (2) is a terminal that
// shows ANSI colour sequences; on Windows this switches them on.
bool OsColourTerminal(int stream);
// True when this Windows build runs under wine (always false on POSIX): lets
// a test mark a case where wine departs from the Windows rule it states.
bool OsRunningUnderWine();

// ---------------------------------------------------------------------------
// Test hook, never called by product code: make a later call of one kind
// fail. After `skip` successful calls of that kind, the next one fails with
// `error` (an OS_ERROR_* code, or an OS_WSAE* code for sockets), once.
enum OsFaultPoint {
    OS_FAULT_SOCKET_STARTUP,
    OS_FAULT_CREATE_MUTEX,
    OS_FAULT_CREATE_EVENT,
    OS_FAULT_CREATE_SEMAPHORE,
    OS_FAULT_CREATE_TIMER,
    OS_FAULT_SET_TIMER,
    OS_FAULT_CREATE_THREAD,
    OS_FAULT_CREATE_PROCESS,
    OS_FAULT_CREATE_FILE,
    OS_FAULT_READ_FILE,
    OS_FAULT_WRITE_FILE,
    OS_FAULT_FLUSH_FILE,
    OS_FAULT_TCP_SOCKET,
    OS_FAULT_BIND,
    OS_FAULT_CONNECT,
    OS_FAULT_SEND,
    OS_FAULT_RECV,
    OS_FAULT_WAIT_MULTIPLE,
    OS_FAULT_RESOLVE_HOST,             // a name with no address (use WSANO_DATA, 11004)
    OS_FAULT_LISTENER_TABLE,           // the listener table (sock_diag; GetExtendedTcpTable)
    OS_FAULT_LISTENER_TABLE_FALLBACK,  // POSIX only: /proc/net/tcp, read when sock_diag fails
    OS_FAULT_COUNT
};
void OsInjectFault(OsFaultPoint point, uint32_t skip, uint32_t error);
void OsClearFaults();
// Backends call this first in each call of that kind: true means "fail now
// with *error".
bool OsFaultHit(OsFaultPoint point, uint32_t *error);

// Test hook, never called by product code: wine's listener table names no
// owner (process 0 on every row), so there no listener can be shown to be
// the proxy's and OsTcpListenerOwnedBy answers UNKNOWN. Accepting such rows
// as the asked process's lets the wine leg run the rest of the control
// channel; the rule itself is tested with this off. POSIX tables always
// name owners: no effect there.
void OsAcceptUnnamedListenerOwners(bool accept);
