// Who holds a loopback TCP listener: the system's listener tables with the
// owning process of each row.
#include "platform/win32/win32.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

std::atomic<bool> g_acceptUnnamed{false};

const DWORD LOOPBACK_BE = 0x0100007F;  // 127.0.0.1 as in_addr.s_addr holds it

bool ReachesLoopback4(DWORD addressBe) { return addressBe == LOOPBACK_BE || addressBe == 0; }

// The IPv6 wildcard and the mapped IPv4 ones. The table does not say
// whether a wildcard is dual stack: counted as one, which can only refuse
// more.
bool ReachesLoopback6(const UCHAR address[16])
{
    static const UCHAR zero[16] = {};
    if (std::memcmp(address, zero, 10) != 0) return false;
    if (address[10] == 0 && address[11] == 0) return std::memcmp(address + 12, zero, 4) == 0;
    if (address[10] != 0xFF || address[11] != 0xFF) return false;
    DWORD v4;
    std::memcpy(&v4, address + 12, sizeof v4);
    return ReachesLoopback4(v4);
}

bool Reaches(const MIB_TCPROW_OWNER_PID &row) { return ReachesLoopback4(row.dwLocalAddr); }
bool Reaches(const MIB_TCP6ROW_OWNER_PID &row) { return ReachesLoopback6(row.ucLocalAddr); }

// What the rows that 127.0.0.1:port reaches say about their owners.
struct Owners {
    bool any = false;
    bool foreign = false;  // one belongs to another process
    bool unnamed = false;  // one names no owner: process 0 holds no socket on
                           // Windows, but wine fills 0 when it cannot tell
};

// Reads the listener table of one family into *owners. The system's error
// code on failure.
template <typename Table>
DWORD ScanTable(ULONG family, uint16_t port, uint32_t processId, Owners *owners)
{
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table is the whole machine's and grows while other programs open
    // listeners (a parallel test suite opens hundreds): each try asks for
    // room beyond the size last answered, and there are several.
    const DWORD slack = 64 * sizeof(Table::table[0]);
    for (int attempt = 0; attempt < 10 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size_t{size} + size / 4 + slack);
        size = static_cast<DWORD>(buffer.size());
        rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) return rc;
    const Table *table = reinterpret_cast<const Table *>(buffer.data());
    const DWORD portBe = htons(port);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto &row = table->table[i];
        if (row.dwState != MIB_TCP_STATE_LISTEN || (row.dwLocalPort & 0xFFFF) != portBe || !Reaches(row)) continue;
        owners->any = true;
        if (row.dwOwningPid == 0) owners->unnamed = true;
        else if (row.dwOwningPid != processId) owners->foreign = true;
    }
    return NO_ERROR;
}

// Wine's table names no owner at all, so under wine the check could never
// pass and a host run there could not talk to its proxy. Who runs a host
// under wine may say RAZOVA_WINE_UNNAMED_LISTENERS=accept to take such rows
// as the asked process's; never honoured on Windows itself, where every
// row names its owner.
bool WineAcceptsUnnamed()
{
    static const bool accept = [] {
        char value[16] = {};
        DWORD n = GetEnvironmentVariableA("RAZOVA_WINE_UNNAMED_LISTENERS", value, sizeof value);
        return n > 0 && n < sizeof value && std::strcmp(value, "accept") == 0 && OsRunningUnderWine();
    }();
    return accept;
}

}  // namespace

OsListenerOwner OsTcpListenerOwnedBy(uint16_t port, uint32_t processId, OsListenerMemo *)
{
    if (Win32FaultHit(OS_FAULT_LISTENER_TABLE)) return OS_LISTENER_UNKNOWN;
    Owners owners;
    DWORD rc = ScanTable<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, processId, &owners);
    if (rc == NO_ERROR) {
        rc = ScanTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, processId, &owners);
        if (rc == ERROR_NOT_SUPPORTED) rc = NO_ERROR;  // no IPv6 here: no IPv6 listeners either
    }
    if (rc != NO_ERROR) {
        SetLastError(rc);
        return OS_LISTENER_UNKNOWN;
    }
    if (!owners.any || owners.foreign || processId == 0) return OS_LISTENER_NOT_OWNED;
    if (owners.unnamed && !g_acceptUnnamed.load() && !WineAcceptsUnnamed()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return OS_LISTENER_UNKNOWN;
    }
    return OS_LISTENER_OWNED;
}

void OsAcceptUnnamedListenerOwners(bool accept) { g_acceptUnnamed.store(accept); }

void OsForgetListenerMemo(OsListenerMemo *memo)
{
    if (memo) *memo = OsListenerMemo();
}
