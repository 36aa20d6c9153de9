// Who holds a loopback TCP listener: the kernel's socket table (sock_diag,
// or /proc/net/tcp when that cannot be asked) gives the listeners' inodes,
// and /proc/<pid>/fd shows whether the process holds those sockets.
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
#include <cstring>
#include <vector>

#include "platform/posix/object.h"

namespace {

const uint32_t LOOPBACK_BE = htonl(INADDR_LOOPBACK);

// The listeners whose inodes a connection to 127.0.0.1:port could reach.
struct Listeners {
    std::vector<uint64_t> inodes;
    void Add(uint64_t inode)
    {
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
    }
};

bool ReachesLoopback4(uint32_t addressBe) { return addressBe == LOOPBACK_BE || addressBe == 0; }

// The IPv6 wildcard (when dual stack) and the mapped forms of the IPv4 ones.
bool ReachesLoopback6(const uint32_t words[4], bool v6only)
{
    if (words[0] != 0 || words[1] != 0) return false;
    if (words[2] == 0 && words[3] == 0) return !v6only;
    return words[2] == htonl(0xFFFF) && ReachesLoopback4(words[3]);
}

// One sock_diag dump of the TCP listeners of a family on port; false with
// *err when it could not be had.
bool DumpFamily(int nl, uint8_t family, uint16_t port, Listeners *out, int *err)
{
    // Kernel-side filter: the listen state, and source port equal to port
    // (the second op carries the port; a mismatch jumps past the end).
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
        nlattr filterAttr;
        inet_diag_bc_op ops[2];
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = family;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.filterAttr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + sizeof message.ops);
    message.filterAttr.nla_type = INET_DIAG_REQ_BYTECODE;
    message.ops[0] = {INET_DIAG_BC_S_EQ, 2 * sizeof(inet_diag_bc_op), 3 * sizeof(inet_diag_bc_op)};
    message.ops[1] = {0, 0, port};
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        *err = sent < 0 ? errno : EIO;
        return false;
    }

    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        ssize_t n;
        do {
            n = recv(nl, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            *err = n < 0 ? errno : EIO;
            return false;
        }
        int left = static_cast<int>(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != family) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                *err = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? -e->error : EIO;
                return false;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const inet_diag_msg *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // The kernel filtered already; checked again here so that a
            // filter it ignored cannot widen the answer.
            if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port) continue;
            bool v6only = false;
            int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (const nlattr *a = reinterpret_cast<const nlattr *>(m + 1);
                 attrLeft >= static_cast<int>(sizeof *a) && a->nla_len >= sizeof *a && a->nla_len <= attrLeft;) {
                if (a->nla_type == INET_DIAG_SKV6ONLY && a->nla_len >= NLA_HDRLEN + 1)
                    v6only = *reinterpret_cast<const uint8_t *>(reinterpret_cast<const char *>(a) + NLA_HDRLEN) != 0;
                int step = NLA_ALIGN(a->nla_len);
                attrLeft -= step;
                a = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(a) + step);
            }
            bool reaches = m->idiag_family == AF_INET ? ReachesLoopback4(m->id.idiag_src[0])
                                                      : ReachesLoopback6(m->id.idiag_src, v6only);
            if (reaches) out->Add(m->idiag_inode);
        }
    }
}

bool ListenersFromDiag(uint16_t port, Listeners *out, int *err)
{
    if (PosixFaultInjected(OS_FAULT_LISTENER_TABLE)) {
        *err = 0;
        return false;
    }
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) {
        *err = errno;
        return false;
    }
    bool ok = DumpFamily(nl, AF_INET, port, out, err) && DumpFamily(nl, AF_INET6, port, out, err);
    close(nl);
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
        // The table does not say whether an IPv6 wildcard is dual stack:
        // counted as one, which can only refuse more.
        if (six ? ReachesLoopback6(words, false) : ReachesLoopback4(words[0])) out->Add(inode);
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

uint64_t SocketInodeAt(int dirFd, const char *name)
{
    char link[64];
    ssize_t n = readlinkat(dirFd, name, link, sizeof link - 1);
    if (n <= 0) return 0;
    link[n] = '\0';
    return SocketInodeOf(link);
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
    int err = 0;
    if (!ListenersFromDiag(port, &found, &err)) {
        found = Listeners();
        int fallbackErr = 0;
        if (!ListenersFromProc(port, &found, &fallbackErr)) {
            if (fallbackErr != 0) PosixSetErrno(fallbackErr);
            return OS_LISTENER_UNKNOWN;
        }
    }
    if (found.inodes.empty() || processId == 0) return OS_LISTENER_NOT_OWNED;
    if (memo && MemoStillHolds(*memo, processId, port, found)) return OS_LISTENER_OWNED;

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
    for (dirent *e; heldCount < held.size() && (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        uint64_t inode = SocketInodeAt(dirfd(dir), e->d_name);
        if (inode == 0) continue;
        for (size_t i = 0; i < found.inodes.size(); ++i) {
            if (held[i] || found.inodes[i] != inode) continue;
            held[i] = true;
            ++heldCount;
            if (i == 0) firstSlot = static_cast<int32_t>(std::strtol(e->d_name, nullptr, 10));
        }
    }
    closedir(dir);
    if (heldCount != held.size()) return OS_LISTENER_NOT_OWNED;
    if (memo && found.inodes.size() == 1) {
        memo->processId = processId;
        memo->port = port;
        memo->socketId = found.inodes[0];
        memo->slot = firstSlot;
    }
    return OS_LISTENER_OWNED;
}
