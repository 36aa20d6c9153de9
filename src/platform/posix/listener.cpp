// Who holds a loopback TCP listener: the kernel (sock_diag, or
// /proc/net/tcp when that cannot answer) gives the listeners' inodes, and
// /proc/<pid>/fd shows whether the process holds those sockets.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/object.h"

namespace {

const uint32_t LOOPBACK_BE = htonl(INADDR_LOOPBACK);

// The listeners whose inodes a connection to 127.0.0.1:port could reach.
struct Listeners {
    std::vector<uint64_t> inodes;
    uint64_t cookie = 0;  // of the one listener sock_diag named; 0 from the tables
    void Add(uint64_t inode)
    {
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
    }
};

bool ReachesLoopback4(uint32_t addressBe) { return addressBe == LOOPBACK_BE || addressBe == 0; }

// The IPv6 wildcard and the mapped forms of the IPv4 ones. /proc/net/tcp6
// does not say whether a wildcard is dual stack: counted as one, which can
// only refuse more.
bool ReachesLoopback6(const uint32_t words[4])
{
    if (words[0] != 0 || words[1] != 0) return false;
    if (words[2] == 0) return words[3] == 0;
    return words[2] == htonl(0xFFFF) && ReachesLoopback4(words[3]);
}

// The listener the kernel itself would hand a new connection to
// 127.0.0.1:port: sock_diag's lookup of one socket, met as a packet from
// 0.0.0.0:0 would meet it, so the choice among the exact address, the
// wildcard and dual-stack sockets is the kernel's. One hash lookup, where
// a dump walks every listening bucket of the machine. Sockets that share a
// port by SO_REUSEPORT are not told apart, but the proxy never sets it, so
// none can share its port. False when the lookup finds nothing or cannot
// be made: the caller then reads the table itself.
bool LookupListener(int nl, uint16_t port, Listeners *out, bool *answered)
{
    *answered = false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_src[0] = LOOPBACK_BE;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = sendto(nl, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof message)) return false;
    alignas(nlmsghdr) char buffer[4096];
    do {
        n = recv(nl, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // The kernel answers a lookup with one message, found or not.
    *answered = true;
    int left = static_cast<int>(n);
    for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != 1) continue;
        // An error answer (ENOENT: nothing found, or no such lookup here)
        // and anything unexpected leave the judgement to the table.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const inet_diag_msg *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port) break;
        out->Add(m->idiag_inode);
        out->cookie = m->id.idiag_cookie[0] | static_cast<uint64_t>(m->id.idiag_cookie[1]) << 32;
        return true;
    }
    return false;
}

// With a memo the socket is kept there for the next lookup (its making and
// closing were a tenth of a control request's time on the worker). A
// lookup that fails may have left its answer unread: that socket goes.
bool ListenersFromDiag(uint16_t port, Listeners *out, OsListenerMemo *memo)
{
    if (PosixFaultInjected(OS_FAULT_LISTENER_TABLE)) return false;
    int nl = memo ? memo->query : -1;
    if (nl < 0) nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    bool answered = false;
    bool ok = LookupListener(nl, port, out, &answered);
    if (memo && answered) {
        memo->query = nl;
    } else {
        if (memo) memo->query = -1;
        close(nl);
    }
    return ok;
}

// One /proc/net/tcp or tcp6 table. A missing tcp6 is a kernel without IPv6.
bool ListenersFromProcFile(const char *path, bool six, uint16_t port, Listeners *out, int *err)
{
    FILE *f = std::fopen(path, "re");
    if (!f) {
        if (six && errno == ENOENT) return true;
        *err = errno;
        return false;
    }
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        char local[33];
        unsigned localPort = 0, state = 0;
        unsigned long long inode = 0;
        // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %llu", local,
                        &localPort, &state, &inode) != 4)
            continue;
        if (state != TCP_LISTEN || localPort != port) continue;
        // Each 32-bit word of the address is printed as the number its
        // bytes make in this machine's order.
        size_t digits = std::strlen(local);
        if (digits != (six ? 32u : 8u)) continue;
        uint32_t words[4] = {};
        for (size_t w = 0; w < digits / 8; ++w) {
            char part[9];
            std::memcpy(part, local + 8 * w, 8);
            part[8] = '\0';
            words[w] = static_cast<uint32_t>(std::strtoul(part, nullptr, 16));
        }
        if (six ? ReachesLoopback6(words) : ReachesLoopback4(words[0])) out->Add(inode);
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) *err = EIO;
    return !failed;
}

bool ListenersFromProc(uint16_t port, Listeners *out, int *err)
{
    if (PosixFaultInjected(OS_FAULT_LISTENER_TABLE_FALLBACK)) {
        *err = 0;  // the injected error is set already
        return false;
    }
    return ListenersFromProcFile("/proc/net/tcp", false, port, out, err) &&
           ListenersFromProcFile("/proc/net/tcp6", true, port, out, err);
}

// The inode of a "socket:[N]" link text, 0 for anything else.
uint64_t SocketInodeOf(const char *link)
{
    unsigned long long inode = 0;
    char close = 0;
    if (std::sscanf(link, "socket:[%llu%c", &inode, &close) != 2 || close != ']') return 0;
    return inode;
}

// 0 for anything but a socket; errno tells a failed read from a link that
// is no socket (errno 0).
uint64_t SocketInodeAt(int dirFd, const char *name)
{
    char link[64];
    errno = 0;
    ssize_t n = readlinkat(dirFd, name, link, sizeof link - 1);
    if (n <= 0) return 0;
    link[n] = '\0';
    return SocketInodeOf(link);
}

// Is the listener the very socket the process was last found holding? A
// cookie is never given to another socket until the machine restarts, so a
// stranger's listener on the port, even one that took the inode's number,
// is never taken for it. The socket can have stayed in the kernel without
// the process only if the process handed it on (a child it forked, a
// descriptor it sent); the proxy does neither.
bool MemoNamesListener(const OsListenerMemo &memo, uint32_t processId, uint16_t port, const Listeners &found)
{
    return memo.cookie != 0 && memo.processId == processId && memo.port == port && found.inodes.size() == 1 &&
           found.inodes[0] == memo.socketId && found.cookie == memo.cookie;
}

// Does the memo's descriptor of the process still hold the one listener?
bool MemoStillHolds(const OsListenerMemo &memo, uint32_t processId, uint16_t port, const Listeners &found)
{
    if (memo.processId != processId || memo.port != port || memo.slot < 0) return false;
    if (found.inodes.size() != 1 || found.inodes[0] != memo.socketId) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%" PRIu32 "/fd/%" PRId32, processId, memo.slot);
    return SocketInodeAt(AT_FDCWD, path) == memo.socketId;
}

}  // namespace

OsListenerOwner OsTcpListenerOwnedBy(uint16_t port, uint32_t processId, OsListenerMemo *memo)
{
    Listeners found;
    if (!ListenersFromDiag(port, &found, memo)) {
        found = Listeners();
        int err = 0;
        if (!ListenersFromProc(port, &found, &err)) {
            if (err != 0) PosixSetErrno(err);
            return OS_LISTENER_UNKNOWN;
        }
    }
    if (found.inodes.empty() || processId == 0) return OS_LISTENER_NOT_OWNED;
    if (memo && MemoNamesListener(*memo, processId, port, found)) return OS_LISTENER_OWNED;
    if (memo && MemoStillHolds(*memo, processId, port, found)) {
        memo->cookie = found.cookie;
        return OS_LISTENER_OWNED;
    }

    char path[64];
    std::snprintf(path, sizeof path, "/proc/%" PRIu32 "/fd", processId);
    DIR *dir = opendir(path);
    if (!dir) {
        // A process that is gone holds nothing; one we may not look into
        // cannot be judged.
        if (errno == ENOENT || errno == ESRCH) return OS_LISTENER_NOT_OWNED;
        PosixSetErrno(errno);
        return OS_LISTENER_UNKNOWN;
    }
    std::vector<bool> held(found.inodes.size(), false);
    size_t heldCount = 0;
    int32_t firstSlot = -1;
    int denied = 0;
    for (dirent *e; heldCount < held.size() && (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        uint64_t inode = SocketInodeAt(dirfd(dir), e->d_name);
        // A descriptor closed meanwhile is gone; one we may not read
        // leaves the answer open.
        if (inode == 0 && (errno == EACCES || errno == EPERM)) denied = errno;
        if (inode == 0) continue;
        for (size_t i = 0; i < found.inodes.size(); ++i) {
            if (held[i] || found.inodes[i] != inode) continue;
            held[i] = true;
            ++heldCount;
            if (i == 0) firstSlot = static_cast<int32_t>(std::strtol(e->d_name, nullptr, 10));
        }
    }
    closedir(dir);
    if (heldCount != held.size()) {
        if (denied == 0) return OS_LISTENER_NOT_OWNED;
        PosixSetErrno(denied);
        return OS_LISTENER_UNKNOWN;
    }
    if (memo && found.inodes.size() == 1) {
        memo->processId = processId;
        memo->port = port;
        memo->socketId = found.inodes[0];
        memo->slot = firstSlot;
        memo->cookie = found.cookie;
    }
    return OS_LISTENER_OWNED;
}

void OsForgetListenerMemo(OsListenerMemo *memo)
{
    if (!memo) return;
    if (memo->query >= 0) close(memo->query);
    *memo = OsListenerMemo();
}

void OsAcceptUnnamedListenerOwners(bool) {}
