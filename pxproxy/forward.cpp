// The web proxy: requests that are not control requests go to the origin,
// or through the parent when one is set, with chunked bodies, CONNECT
// tunnels, the gzip link to the parent and the HTTP cache in "cache.db".
// A worker serves one request and its answer; a client connection that
// stays open goes back to the server's loop to wait for its next request,
// so that an idle kept connection holds no worker. A next-hop connection
// that may stay open waits, idle, in a small pool for the next request to
// the same destination.
#include <chrono>
#include <cstring>
#include <thread>

#include "pxproxy.h"
#include "web/web.h"

namespace {

const size_t HEAD_LIMIT = 64 * 1024;
const uint32_t CONNECT_MS = 5000;
// The idle next-hop connections kept, and for how long: few and briefly,
// since each holds a descriptor and the next hop's resources, and servers
// close idle connections of their own after a few seconds.
const size_t IDLE_HOPS_LIMIT = 8;
const uint32_t IDLE_HOP_MS = 2000;
// Waits are cut into slices so that a stop is noticed.
const uint32_t SLICE_MS = 200;
const size_t CACHE_ENTRY_LIMIT = 4 * 1024 * 1024;
const char VIA[] = "1.1 pxproxy";
const char ENTRY_MAGIC[] = "PXE1\n";

int64_t NowSeconds() { return static_cast<int64_t>(OsGetSystemTimeAsFileTime() / 10000000ull) - 11644473600ll; }

bool SendAll(OsSocket s, const char *data, size_t size, uint64_t *counted)
{
    size_t sent = 0;
    while (sent < size) {
        size_t left = size - sent;
        int n = OsSend(s, data + sent, left > 0x40000000 ? 0x40000000 : static_cast<int>(left));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    if (counted) *counted += sent;
    return sent == size;
}

bool SendText(OsSocket s, const std::string &text, uint64_t *counted = nullptr)
{
    return SendAll(s, text.data(), text.size(), counted);
}

// Waits up to ms for s to be readable, in slices, giving up when the
// server stops. 1 readable, 0 not in time, -1 failure or stop.
int WaitReadable(PxServer *server, OsSocket s, uint32_t ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (server->stopping.load()) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        uint32_t slice = left.count() < SLICE_MS ? static_cast<uint32_t>(left.count()) : SLICE_MS;
        int r = OsWaitReadable(s, slice);
        if (r != 0) return r;
    }
}

enum ReadResult { READ_OK, READ_CLOSED, READ_TIMEOUT, READ_FAILED };

// Reads into *buffered until it holds a head (up to its blank line).
int ReadHead(PxServer *server, OsSocket s, std::string *buffered, uint32_t ms)
{
    char chunk[8192];
    while (buffered->find("\r\n\r\n") == std::string::npos) {
        if (buffered->size() > HEAD_LIMIT) return READ_FAILED;
        int r = WaitReadable(server, s, ms);
        if (r == 0) return READ_TIMEOUT;
        if (r < 0) return READ_FAILED;
        int n = OsRecv(s, chunk, sizeof chunk);
        if (n == 0) return buffered->empty() ? READ_CLOSED : READ_FAILED;
        if (n < 0) return READ_FAILED;
        buffered->append(chunk, static_cast<size_t>(n));
    }
    return READ_OK;
}

std::string TakeHead(std::string *buffered)
{
    const size_t end = buffered->find("\r\n\r\n") + 4;
    std::string head = buffered->substr(0, end);
    buffered->erase(0, end);
    return head;
}

// ---------------------------------------------------------------------------
// Bodies: read with their framing, written with the framing the other
// side is told.

enum Framing { FRAME_NONE, FRAME_LENGTH, FRAME_CHUNKED, FRAME_CLOSE };

struct BodyReader {
    PxServer *server = nullptr;
    OsSocket socket = OS_INVALID_SOCKET;
    std::string *buffered = nullptr;  // bytes read past the head
    int framing = FRAME_NONE;
    uint64_t left = 0;
    PxChunkedDecoder chunked;
    uint32_t idleMs = 30000;
    uint64_t wire = 0;  // body bytes as they came, framing included
    bool done = false;
};

// 1 with data in *out (may be empty at the end), 0 at the end, -1 when the
// body broke off or is malformed.
int ReadPiece(BodyReader *r, std::string *out)
{
    out->clear();
    if (r->done || r->framing == FRAME_NONE || (r->framing == FRAME_LENGTH && r->left == 0)) {
        r->done = true;
        return 0;
    }
    for (;;) {
        std::string &b = *r->buffered;
        if (!b.empty()) {
            if (r->framing == FRAME_LENGTH) {
                size_t take = b.size() < r->left ? b.size() : static_cast<size_t>(r->left);
                out->assign(b, 0, take);
                b.erase(0, take);
                r->left -= take;
                r->wire += take;
                r->done = r->left == 0;
                return 1;
            }
            if (r->framing == FRAME_CHUNKED) {
                size_t used = PxChunkedDecode(&r->chunked, b.data(), b.size(), out);
                b.erase(0, used);
                r->wire += used;
                if (r->chunked.state == PX_CHUNK_BAD) return -1;
                r->done = r->chunked.state == PX_CHUNK_DONE;
                if (!out->empty() || r->done) return 1;
                continue;
            }
            out->swap(b);
            b.clear();
            r->wire += out->size();
            return 1;
        }
        int w = WaitReadable(r->server, r->socket, r->idleMs);
        if (w != 1) return -1;
        char chunk[16384];
        int n = OsRecv(r->socket, chunk, sizeof chunk);
        if (n == 0 && r->framing == FRAME_CLOSE) {
            r->done = true;
            return 0;
        }
        if (n <= 0) return -1;
        b.append(chunk, static_cast<size_t>(n));
    }
}

// The head waits in `pending` and goes out with the first piece of the
// body, and the last chunk with the last piece: a small send behind an
// unacknowledged one would wait for the peer's delayed acknowledgement.
struct BodyWriter {
    OsSocket socket = OS_INVALID_SOCKET;
    int framing = FRAME_NONE;
    std::string pending;
    uint64_t sent = 0;  // bytes on the wire, head and framing included
    bool failed = false;
    bool ended = false;
};

bool WritePiece(BodyWriter *w, const std::string &data, bool last = false)
{
    if (w->failed || w->ended) return !w->failed;
    std::string out;
    out.swap(w->pending);
    if (w->framing == FRAME_CHUNKED) {
        PxChunkedAppend(&out, data.data(), data.size());
        if (last) out += PxChunkedEnd();
    } else if (w->framing != FRAME_NONE) {
        out += data;
    }
    w->ended = last;
    if (!out.empty()) w->failed = !SendText(w->socket, out, &w->sent);
    return !w->failed;
}

bool WriteEnd(BodyWriter *w) { return WritePiece(w, std::string(), true); }

// The framing fields say how the body is delimited; false when they
// contradict each other or are malformed (refused, since a proxy that
// reads them differently from the next hop can be made to split messages).
bool BodyFraming(const std::vector<PxHeader> &fields, int *framing, uint64_t *length, bool request)
{
    const PxHeader *te = PxFindField(fields, "Transfer-Encoding");
    const PxHeader *cl = nullptr;
    for (const PxHeader &f : fields) {
        if (!PxSameName(f.name, "Content-Length")) continue;
        if (cl && cl->value != f.value) return false;
        cl = &f;
    }
    if (te) {
        if (cl && request) return false;
        std::string v = te->value;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        const size_t comma = v.rfind(',');
        std::string last = comma == std::string::npos ? v : v.substr(comma + 1);
        while (!last.empty() && last[0] == ' ') last.erase(0, 1);
        if (PxSameName(last, "chunked")) {
            *framing = FRAME_CHUNKED;
            return true;
        }
        if (request) return false;
        *framing = FRAME_CLOSE;
        return true;
    }
    if (cl) {
        int64_t n = 0;
        if (cl->value.empty() || cl->value[0] == '-' || !PxParseInteger(cl->value, &n)) return false;
        *framing = n == 0 ? FRAME_NONE : FRAME_LENGTH;
        *length = static_cast<uint64_t>(n);
        return true;
    }
    *framing = request ? FRAME_NONE : FRAME_CLOSE;
    return true;
}

// ---------------------------------------------------------------------------
// Stored answers: "PXE1\n", the request fields the answer varies on as
// "name: value\n" lines, a blank line, then the answer head and its body.

struct StoredAnswer {
    std::vector<PxHeader> vary;
    PxAnswerHead head;
    std::string body;
};

std::string AllValues(const std::vector<PxHeader> &fields, const std::string &name)
{
    std::string joined;
    for (const PxHeader &f : fields)
        if (PxSameName(f.name, name.c_str())) joined += (joined.empty() ? "" : ", ") + f.value;
    return joined;
}

std::string EncodeStored(const std::vector<PxHeader> &request, const PxStoreDecision &decision, PxAnswerHead head,
                         const std::string &body)
{
    std::string out = ENTRY_MAGIC;
    for (const std::string &name : decision.vary) out += name + ": " + AllValues(request, name) + "\n";
    out += "\n";
    PxRemoveHopFields(&head.fields);
    PxSetField(&head.fields, "Content-Length", std::to_string(body.size()));
    return out + PxFormatAnswerHead(head) + body;
}

bool DecodeStored(const std::string &data, StoredAnswer *out)
{
    const size_t magic = sizeof ENTRY_MAGIC - 1;
    if (data.compare(0, magic, ENTRY_MAGIC) != 0) return false;
    size_t at = magic;
    for (;;) {
        size_t nl = data.find('\n', at);
        if (nl == std::string::npos) return false;
        if (nl == at) {
            at = nl + 1;
            break;
        }
        const std::string line = data.substr(at, nl - at);
        size_t colon = line.find(": ");
        if (colon == std::string::npos) return false;
        out->vary.push_back(PxHeader{line.substr(0, colon), line.substr(colon + 2)});
        at = nl + 1;
    }
    const std::string rest = data.substr(at);
    if (!PxParseAnswerHead(rest, &out->head)) return false;
    out->body = rest.substr(rest.find("\r\n\r\n") + 4);
    const PxHeader *length = PxFindField(out->head.fields, "Content-Length");
    return length && length->value == std::to_string(out->body.size());
}

bool VaryMatches(const StoredAnswer &stored, const std::vector<PxHeader> &request)
{
    for (const PxHeader &v : stored.vary)
        if (AllValues(request, v.name) != v.value) return false;
    return true;
}

// ---------------------------------------------------------------------------
// One client connection.

struct Hop {
    uint32_t address = 0;
    uint16_t port = 0;
    bool viaParent = false;
    bool gzipLink = false;  // the parent's compressed port, answers in gzip
};

struct Upstream {
    OsSocket socket = OS_INVALID_SOCKET;
    uint32_t address = 0;
    uint16_t port = 0;
    std::string buffered;
};

void CloseUpstream(Upstream *u)
{
    if (u->socket != OS_INVALID_SOCKET) OsCloseSocket(u->socket);
    *u = Upstream();
}

struct Client {
    PxServer *server;
    OsSocket socket;
    std::string buffered;
    Upstream upstream;
};

void Count(PxServer *server, int counter, uint64_t amount) { PxCount(&server->stats, counter, amount); }

// An answer of the proxy's own, on a connection it then closes.
void Refuse(Client *c, int status, const char *reason, const std::string &body)
{
    Count(c->server, PX_STAT_OWN_ERRORS, 1);
    std::string answer = "HTTP/1.0 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nVia: " + VIA + "\r\nConnection: close\r\n\r\n" + body;
    SendText(c->socket, answer);
}

uint32_t Loopback() { return OsParseIPv4("127.0.0.1"); }

// The address of a destination host under the rule: an address as it is;
// "localhost" is the loopback without a lookup; any other name is refused
// while a limit is set, else looked up, unless a parent takes the request:
// the parent looks it up (*address is then 0). 0: allowed; else the status
// to refuse with.
int Destination(PxServer *server, const std::string &host, bool viaParent, uint32_t *address, std::string *why)
{
    const uint32_t literal = OsParseIPv4(host.c_str());
    bool isLiteral = literal != OS_INADDR_NONE || host == "255.255.255.255";
    // Only the dotted form with four parts counts as an address.
    int dots = 0;
    for (char ch : host) dots += ch == '.' ? 1 : 0;
    if (isLiteral && (dots != 3 || host.find_first_not_of("0123456789.") != std::string::npos)) isLiteral = false;
    if (isLiteral) {
        *address = literal;
    } else if (host == "localhost") {
        *address = Loopback();
    } else if (server->destinations.limited) {
        *why = "pxproxy: the destination " + host + " is not an allowed network\n";
        return 403;
    } else if (viaParent) {
        *address = 0;
        return 0;
    } else if (!OsResolveHostIPv4(host.c_str(), address)) {
        *why = "pxproxy: the name " + host + " cannot be resolved\n";
        return 502;
    }
    if (!PxDestinationAllowed(server->destinations, *address)) {
        *why = "pxproxy: the destination " + host + " is not an allowed network\n";
        return 403;
    }
    return 0;
}

bool ValidPort(int32_t p) { return p > 0 && p <= 65535; }

// The parent in force, if any.
bool ParentHop(PxServer *server, Hop *hop, int32_t *sslPort)
{
    std::lock_guard<std::mutex> held(server->lock);
    const PxSettings &s = server->settings;
    *sslPort = s.sslParentPort;
    if (!s.parentIp.set) return false;
    const uint32_t address = OsParseIPv4(s.parentIp.value.c_str());
    if (address == OS_INADDR_NONE) return false;
    hop->address = address;
    hop->viaParent = true;
    if (s.compression == 1 && ValidPort(s.parentCompressedPort)) {
        hop->port = static_cast<uint16_t>(s.parentCompressedPort);
        hop->gzipLink = true;
        return true;
    }
    if (!ValidPort(s.parentUncompressedPort)) return ValidPort(*sslPort);
    hop->port = static_cast<uint16_t>(s.parentUncompressedPort);
    return true;
}

// Takes an idle connection to the hop from the pool: only one that is
// still open with nothing waiting on it (not even its end).
bool TakeIdle(PxServer *server, Upstream *u, const Hop &hop)
{
    CloseUpstream(u);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> held(server->idleHopsLock);
    std::vector<PxIdleHop> &pool = server->idleHops;
    for (size_t i = pool.size(); i-- > 0;) {
        if (pool[i].address != hop.address || pool[i].port != hop.port) continue;
        const PxIdleHop idle = pool[i];
        pool.erase(pool.begin() + static_cast<long>(i));
        if (now - idle.since < std::chrono::milliseconds(IDLE_HOP_MS) && OsWaitReadable(idle.socket, 0) == 0) {
            u->socket = idle.socket;
            u->address = idle.address;
            u->port = idle.port;
            return true;
        }
        OsCloseSocket(idle.socket);
    }
    return false;
}

// Gives a connection whose exchange ended cleanly back to the pool; the
// oldest idle one makes room.
void KeepIdle(PxServer *server, Upstream *u)
{
    if (u->socket == OS_INVALID_SOCKET || !u->buffered.empty() || server->stopping.load()) return CloseUpstream(u);
    PxIdleHop idle;
    idle.socket = u->socket;
    idle.address = u->address;
    idle.port = u->port;
    idle.since = std::chrono::steady_clock::now();
    *u = Upstream();
    OsSocket dropped = OS_INVALID_SOCKET;
    bool first = false;
    {
        std::lock_guard<std::mutex> held(server->idleHopsLock);
        std::vector<PxIdleHop> &pool = server->idleHops;
        first = pool.empty();
        if (pool.size() >= IDLE_HOPS_LIMIT) {
            dropped = pool.front().socket;
            pool.erase(pool.begin());
        }
        pool.push_back(idle);
    }
    if (dropped != OS_INVALID_SOCKET) OsCloseSocket(dropped);
    // The loop ends idle connections when their time is up: it learns of
    // the first one here.
    if (first) PxWakeLoop(server);
}

// Whether the next hop's answer leaves its connection open.
bool HopStays(const PxAnswerHead &answer, int framing)
{
    const PxHeader *closing = PxFindField(answer.fields, "Connection");
    return framing != FRAME_CLOSE && answer.version == "HTTP/1.1" && !(closing && PxHasToken(closing->value, "close"));
}

bool Connect(Upstream *u, const Hop &hop)
{
    CloseUpstream(u);
    u->socket = PxConnectWithin(hop.address, hop.port, CONNECT_MS);
    if (u->socket == OS_INVALID_SOCKET) return false;
    u->address = hop.address;
    u->port = hop.port;
    return true;
}

bool ClientAcceptsGzip(const std::vector<PxHeader> &fields)
{
    const PxHeader *ae = PxFindField(fields, "Accept-Encoding");
    return ae && PxHasToken(ae->value, "gzip");
}

// Text-like answers are worth compressing on the link; images, archives
// and media are compressed already.
bool Compressible(const PxAnswerHead &head)
{
    const PxHeader *type = PxFindField(head.fields, "Content-Type");
    if (!type) return false;
    std::string t = type->value;
    for (char &ch : t)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return t.compare(0, 5, "text/") == 0 || t.find("javascript") != std::string::npos ||
           t.find("json") != std::string::npos || t.find("xml") != std::string::npos;
}

// A request of a child pxproxy on its compressed link.
bool FromChildLink(const std::vector<PxHeader> &fields)
{
    for (const PxHeader &f : fields)
        if (PxSameName(f.name, "Via") && f.value.find("pxproxy") != std::string::npos) return ClientAcceptsGzip(fields);
    return false;
}

void ServeStored(Client *c, const StoredAnswer &stored, const char *how, bool keepAlive, bool http11, uint64_t *sent)
{
    PxAnswerHead head = stored.head;
    PxSetField(&head.fields, "X-Cache", how);
    PxSetField(&head.fields, "Via", VIA);
    if (!keepAlive || !http11) PxSetField(&head.fields, "Connection", keepAlive ? "keep-alive" : "close");
    head.version = "HTTP/1.1";
    SendText(c->socket, PxFormatAnswerHead(head) + stored.body, sent);
}

// The CONNECT tunnel: bytes both ways until either side ends.
struct TunnelHalf {
    PxServer *server;
    OsSocket from;
    OsSocket to;
    std::atomic<bool> *done;
    uint64_t bytes = 0;
};

void RunHalf(TunnelHalf *h)
{
    char chunk[16384];
    while (!h->done->load()) {
        int w = WaitReadable(h->server, h->from, SLICE_MS);
        if (w == 0) continue;
        if (w < 0) break;
        int n = OsRecv(h->from, chunk, sizeof chunk);
        if (n <= 0 || !SendAll(h->to, chunk, static_cast<size_t>(n), &h->bytes)) break;
    }
    h->done->store(true);
}

void Tunnel(Client *c, const PxRequest &request)
{
    PxServer *server = c->server;
    PxTarget target;
    if (!PxParseAuthority(request.target, 443, &target))
        return Refuse(c, 400, "Bad Request", "pxproxy: CONNECT needs host:port\n");
    Hop parent;
    int32_t sslParent = -1;
    const bool viaParent = ParentHop(server, &parent, &sslParent) && ValidPort(sslParent);
    uint32_t address = 0;
    std::string why;
    int refused = Destination(server, target.host, viaParent, &address, &why);
    if (refused != 0) return Refuse(c, refused, refused == 403 ? "Forbidden" : "Bad Gateway", why);
    Hop hop;
    hop.address = viaParent ? parent.address : address;
    hop.port = viaParent ? static_cast<uint16_t>(sslParent) : target.port;
    Upstream up;
    if (!Connect(&up, hop)) return Refuse(c, 502, "Bad Gateway", "pxproxy: the next hop cannot be reached\n");
    Count(server, PX_STAT_PARENT_FETCHES, 1);
    const std::string authority = target.host + ":" + std::to_string(target.port);
    if (viaParent) {
        uint64_t out = 0;
        SendText(up.socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nVia: " + VIA + "\r\n\r\n",
                 &out);
        Count(server, PX_STAT_REQUEST_BYTES, out);
        int r = ReadHead(server, up.socket, &up.buffered, server->answerTimeoutMs);
        PxAnswerHead head;
        if (r != READ_OK || !PxParseAnswerHead(up.buffered, &head)) {
            CloseUpstream(&up);
            return Refuse(c, r == READ_TIMEOUT ? 504 : 502, r == READ_TIMEOUT ? "Gateway Timeout" : "Bad Gateway",
                          "pxproxy: the parent did not open the tunnel\n");
        }
        const std::string raw = TakeHead(&up.buffered);
        Count(server, PX_STAT_PARENT_BYTES, raw.size());
        if (head.status / 100 != 2) {
            PxRemoveHopFields(&head.fields);
            PxSetField(&head.fields, "Connection", "close");
            PxSetField(&head.fields, "Content-Length", "0");
            uint64_t sent = 0;
            SendText(c->socket, PxFormatAnswerHead(head), &sent);
            Count(server, PX_STAT_CLIENT_BYTES, sent);
            CloseUpstream(&up);
            return;
        }
    }
    uint64_t sent = 0;
    if (!SendText(c->socket, std::string("HTTP/1.1 200 Connection established\r\nVia: ") + VIA + "\r\n\r\n", &sent)) {
        CloseUpstream(&up);
        return;
    }
    Count(server, PX_STAT_CLIENT_BYTES, sent);
    // What either side sent ahead of the tunnel goes first.
    uint64_t ahead = 0;
    bool ok = SendText(up.socket, c->buffered, &ahead) && SendText(c->socket, up.buffered, &sent);
    c->buffered.clear();
    Count(server, PX_STAT_REQUEST_BYTES, ahead);
    if (ok) {
        std::atomic<bool> done{false};
        TunnelHalf toOrigin{server, c->socket, up.socket, &done};
        TunnelHalf toClient{server, up.socket, c->socket, &done};
        std::thread other(RunHalf, &toClient);
        RunHalf(&toOrigin);
        other.join();
        Count(server, PX_STAT_REQUEST_BYTES, toOrigin.bytes);
        Count(server, PX_STAT_PARENT_BYTES, toClient.bytes);
        Count(server, PX_STAT_CLIENT_BYTES, toClient.bytes);
    }
    CloseUpstream(&up);
}

// One forwarded request; false when the client connection must close.
bool ForwardOne(Client *c, const PxRequest &request)
{
    PxServer *server = c->server;
    PxTarget target;
    if (!PxParseHttpTarget(request.target, &target))
        return Refuse(c, 400, "Bad Request", "pxproxy: a proxy request needs an absolute http:// URL\n"), false;
    Hop hop;
    int32_t sslParent = -1;
    const bool viaParent = ParentHop(server, &hop, &sslParent) && hop.port != 0;
    uint32_t address = 0;
    std::string why;
    int refused = Destination(server, target.host, viaParent, &address, &why);
    if (refused != 0) return Refuse(c, refused, refused == 403 ? "Forbidden" : "Bad Gateway", why), false;
    if (address == Loopback() && target.port == server->switches.port)
        return Refuse(c, 403, "Forbidden", "pxproxy: a request to the proxy itself\n"), false;

    // The shared reader's rules for a request's framing.
    PxFraming framing;
    const char *unclear = "";
    if (!PxCheckFraming(request, &framing, &unclear))
        return Refuse(c, 400, "Bad Request", std::string("pxproxy: ") + unclear + "\n"), false;
    const int requestFraming = framing.kind == PX_BODY_CHUNKED ? FRAME_CHUNKED
                               : framing.kind == PX_BODY_LENGTH && framing.length > 0 ? FRAME_LENGTH
                                                                                       : FRAME_NONE;
    const uint64_t requestLength = framing.length;

    const bool http11 = request.version == "HTTP/1.1";
    const PxHeader *connection = PxFindHeader(request, "Connection");
    const PxHeader *proxyConnection = PxFindHeader(request, "Proxy-Connection");
    bool keepAlive = http11 ? !(connection && PxHasToken(connection->value, "close"))
                            : ((connection && PxHasToken(connection->value, "keep-alive")) ||
                               (proxyConnection && PxHasToken(proxyConnection->value, "keep-alive")));

    // The cache answers GETs without conditions of the client's own.
    const bool isGet = request.method == "GET";
    const bool cacheable = isGet && !PxFindHeader(request, "Authorization") && !PxFindHeader(request, "Range") &&
                           !PxFindHeader(request, "If-None-Match") && !PxFindHeader(request, "If-Modified-Since");
    const PxHeader *askedControl = PxFindHeader(request, "Cache-Control");
    const PxHeader *pragma = PxFindHeader(request, "Pragma");
    const bool reload = (askedControl && PxHasToken(askedControl->value, "no-cache")) ||
                        (pragma && PxHasToken(pragma->value, "no-cache"));
    StoredAnswer stored;
    bool haveStored = false, storedFresh = false;
    if (cacheable) {
        std::string data;
        std::lock_guard<std::mutex> held(server->cacheLock);
        if (PxCacheFind(&server->cache, request.target, OsGetSystemTimeAsFileTime(), &data, &storedFresh))
            haveStored = DecodeStored(data, &stored) && VaryMatches(stored, request.headers);
    }
    if (haveStored && storedFresh && !reload) {
        uint64_t sent = 0;
        ServeStored(c, stored, "HIT", keepAlive, http11, &sent);
        Count(server, PX_STAT_CACHE_ANSWERS, 1);
        Count(server, PX_STAT_CLIENT_BYTES, sent);
        {
            std::lock_guard<std::mutex> held(server->lock);
            ++server->counters.cacheHits;
        }
        return keepAlive;
    }

    if (!viaParent) {
        hop = Hop();
        hop.address = address;
        hop.port = target.port;
    }

    // The head for the next hop: the parent takes the absolute URL, the
    // origin the path; fields of this hop stay here.
    std::vector<PxHeader> fields = request.headers;
    const bool expectContinue = PxFindField(fields, "Expect") != nullptr;
    PxRemoveHopFields(&fields);
    PxRemoveField(&fields, "Expect");
    const bool clientGzip = ClientAcceptsGzip(request.headers);
    if (hop.gzipLink && !clientGzip) PxSetField(&fields, "Accept-Encoding", "gzip");
    std::string via;
    for (const PxHeader &f : request.headers)
        if (PxSameName(f.name, "Via")) via += f.value + ", ";
    PxRemoveField(&fields, "Via");
    fields.push_back(PxHeader{"Via", via + VIA});
    // The URL names the host; a Host field that says otherwise is replaced.
    PxRemoveField(&fields, "Host");
    fields.insert(fields.begin(),
                  PxHeader{"Host", target.host + (target.port == 80 ? "" : ":" + std::to_string(target.port))});
    const bool revalidating = haveStored && !reload;
    if (revalidating) {
        if (const PxHeader *etag = PxFindField(stored.head.fields, "ETag")) PxSetField(&fields, "If-None-Match", etag->value);
        if (const PxHeader *lm = PxFindField(stored.head.fields, "Last-Modified"))
            PxSetField(&fields, "If-Modified-Since", lm->value);
    }
    // Equal lengths were checked to be one length: it goes on once.
    PxRemoveField(&fields, "Content-Length");
    if (requestFraming == FRAME_LENGTH) fields.push_back(PxHeader{"Content-Length", std::to_string(requestLength)});
    if (requestFraming == FRAME_CHUNKED) fields.push_back(PxHeader{"Transfer-Encoding", "chunked"});
    std::string head = request.method + " " + (hop.viaParent ? request.target : target.path) + " HTTP/1.1\r\n";
    for (const PxHeader &f : fields) head += f.name + ": " + f.value + "\r\n";
    head += "\r\n";

    // The client is told to go on: the body is then read as it comes.
    if (expectContinue && requestFraming != FRAME_NONE && !SendText(c->socket, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;

    // An idle connection may have been closed by the next hop meanwhile: a
    // request without a body is then sent once more on a new one. One with
    // a body always goes on a new connection, since it cannot be sent again.
    PxAnswerHead answer;
    std::string answerRaw;
    bool reused = requestFraming == FRAME_NONE && TakeIdle(server, &c->upstream, hop);
    for (int attempt = 0;; ++attempt) {
        if (!reused && !Connect(&c->upstream, hop))
            return Refuse(c, 502, "Bad Gateway", "pxproxy: the next hop cannot be reached\n"), false;
        uint64_t out = 0;
        bool sentAll = requestFraming != FRAME_NONE || SendText(c->upstream.socket, head, &out);
        if (requestFraming != FRAME_NONE) {
            BodyReader body;
            body.server = server;
            body.socket = c->socket;
            body.buffered = &c->buffered;
            body.framing = requestFraming;
            body.left = requestLength;
            body.idleMs = server->answerTimeoutMs;
            BodyWriter to;
            to.socket = c->upstream.socket;
            to.framing = requestFraming == FRAME_CHUNKED ? FRAME_CHUNKED : FRAME_CLOSE;
            to.pending = head;
            std::string piece;
            int r = 0;
            while ((r = ReadPiece(&body, &piece)) == 1)
                if (!WritePiece(&to, piece, body.done)) break;
            if (r < 0) {
                Count(server, PX_STAT_REQUEST_BYTES, out + to.sent);
                CloseUpstream(&c->upstream);
                return Refuse(c, 400, "Bad Request", "pxproxy: the request body broke off\n"), false;
            }
            sentAll = !to.failed && WriteEnd(&to);
            out += to.sent;
        }
        Count(server, PX_STAT_REQUEST_BYTES, out);
        int r = sentAll ? READ_OK : READ_FAILED;
        // 1xx answers are interim: the client was answered 100 already.
        for (;;) {
            if (r == READ_OK) r = ReadHead(server, c->upstream.socket, &c->upstream.buffered, server->answerTimeoutMs);
            if (r != READ_OK) break;
            if (!PxParseAnswerHead(c->upstream.buffered, &answer)) {
                r = READ_FAILED;
                break;
            }
            answerRaw = TakeHead(&c->upstream.buffered);
            if (answer.status >= 200 || answer.status == 101) break;
            Count(server, PX_STAT_PARENT_BYTES, answerRaw.size());
        }
        if (r == READ_OK) break;
        CloseUpstream(&c->upstream);
        if (reused && attempt == 0 && r != READ_TIMEOUT) {
            reused = false;
            continue;
        }
        if (r == READ_TIMEOUT)
            return Refuse(c, 504, "Gateway Timeout", "pxproxy: the next hop did not answer in time\n"), false;
        return Refuse(c, 502, "Bad Gateway", "pxproxy: the next hop gave no answer\n"), false;
    }
    Count(server, PX_STAT_PARENT_FETCHES, 1);
    Count(server, PX_STAT_PARENT_BYTES, answerRaw.size());
    if (answer.status == 101) {
        // No upgrade was asked for (Upgrade stays on this hop).
        CloseUpstream(&c->upstream);
        return Refuse(c, 502, "Bad Gateway", "pxproxy: the next hop switched protocols\n"), false;
    }

    // A 304 to our own revalidation refreshes the kept copy and answers
    // the client from it.
    if (revalidating && answer.status == 304) {
        PxRefreshFields(&stored.head, answer);
        PxStoreDecision decision = PxDecideStore(request.headers, stored.head, NowSeconds());
        {
            std::lock_guard<std::mutex> held(server->cacheLock);
            if (decision.store) {
                uint64_t expires = OsGetSystemTimeAsFileTime() + static_cast<uint64_t>(decision.freshSeconds) * 10000000ull;
                if (PxCacheStore(&server->cache, request.target,
                                 EncodeStored(request.headers, decision, stored.head, stored.body), expires))
                    Count(server, PX_STAT_CACHE_STORES, 1);
            } else {
                PxCacheRemove(&server->cache, request.target);
            }
        }
        if (HopStays(answer, FRAME_NONE)) KeepIdle(server, &c->upstream);
        uint64_t sent = 0;
        ServeStored(c, stored, "REVALIDATED", keepAlive, http11, &sent);
        Count(server, PX_STAT_CLIENT_BYTES, sent);
        return keepAlive;
    }

    int answerFraming = FRAME_CLOSE;
    uint64_t answerLength = 0;
    const bool noBody = request.method == "HEAD" || answer.status == 204 || answer.status == 304 ||
                        answer.status < 200;
    if (!BodyFraming(answer.fields, &answerFraming, &answerLength, false)) {
        CloseUpstream(&c->upstream);
        return Refuse(c, 502, "Bad Gateway", "pxproxy: the answer's length is unclear\n"), false;
    }
    if (noBody) answerFraming = FRAME_NONE;

    // What the body goes through on its way.
    const PxHeader *encoding = PxFindField(answer.fields, "Content-Encoding");
    const bool gzipped = encoding && PxSameName(encoding->value, "gzip");
    const bool fromLink = hop.gzipLink && gzipped && !noBody;
    const bool inflate = fromLink && !clientGzip;
    const bool deflate = !noBody && !encoding && answer.status == 200 && FromChildLink(request.headers) &&
                         Compressible(answer);
    PxGzip inflater, deflater, counter;
    if (inflate) PxGzipBeginInflate(&inflater);
    if (fromLink && !inflate) PxGzipBeginInflate(&counter);  // only to count the original size
    if (deflate) PxGzipBeginDeflate(&deflater);

    PxAnswerHead out = answer;
    out.version = "HTTP/1.1";
    PxRemoveHopFields(&out.fields);
    if (inflate) {
        PxRemoveField(&out.fields, "Content-Encoding");
        PxRemoveField(&out.fields, "Content-Length");
    }
    if (deflate) {
        PxSetField(&out.fields, "Content-Encoding", "gzip");
        PxRemoveField(&out.fields, "Content-Length");
        const PxHeader *vary = PxFindField(out.fields, "Vary");
        if (!vary) out.fields.push_back(PxHeader{"Vary", "Accept-Encoding"});
        else if (!PxHasToken(vary->value, "Accept-Encoding")) PxSetField(&out.fields, "Vary", vary->value + ", Accept-Encoding");
    }
    const bool transformed = inflate || deflate;
    int clientFraming = FRAME_NONE;
    if (noBody) {
        clientFraming = FRAME_NONE;
    } else if (answerFraming == FRAME_LENGTH && !transformed) {
        clientFraming = FRAME_LENGTH;
    } else if (answerFraming == FRAME_NONE && !transformed) {
        clientFraming = FRAME_NONE;
        PxSetField(&out.fields, "Content-Length", "0");
    } else if (http11) {
        clientFraming = FRAME_CHUNKED;
        PxRemoveField(&out.fields, "Content-Length");
        out.fields.push_back(PxHeader{"Transfer-Encoding", "chunked"});
    } else {
        clientFraming = FRAME_CLOSE;  // a 1.0 client reads to the end
        PxRemoveField(&out.fields, "Content-Length");
        keepAlive = false;
    }
    if (answerFraming == FRAME_NONE && transformed) clientFraming = http11 ? FRAME_CHUNKED : FRAME_CLOSE;
    std::string answerVia = AllValues(answer.fields, "Via");
    PxSetField(&out.fields, "Via", (answerVia.empty() ? "" : answerVia + ", ") + VIA);
    if (!keepAlive) PxSetField(&out.fields, "Connection", "close");
    // A 1.0 client keeps its connection only when told so.
    if (keepAlive && !http11) PxSetField(&out.fields, "Connection", "keep-alive");

    // Kept while it may be kept: the identity body under its head.
    PxStoreDecision decision;
    if (cacheable) decision = PxDecideStore(request.headers, answer, NowSeconds());
    if (decision.store && encoding && !inflate) {
        // An encoded copy is only right for clients that name the encoding.
        const PxHeader *vary = PxFindField(answer.fields, "Vary");
        decision.store = vary && PxHasToken(vary->value, "Accept-Encoding");
    }
    PxAnswerHead keptHead = answer;
    if (inflate) PxRemoveField(&keptHead.fields, "Content-Encoding");
    std::string kept;
    bool keep = decision.store;

    uint64_t sent = 0;
    bool ok = true;
    BodyReader from;
    from.server = server;
    from.socket = c->upstream.socket;
    from.buffered = &c->upstream.buffered;
    from.framing = answerFraming;
    from.left = answerLength;
    from.idleMs = server->answerTimeoutMs;
    BodyWriter to;
    to.socket = c->socket;
    to.framing = clientFraming;
    to.pending = PxFormatAnswerHead(out);
    std::string piece, plain, packed, scratch;
    int r = 0;
    uint64_t counted = 0, originalBytes = 0;
    while (ok && (r = ReadPiece(&from, &piece)) == 1) {
        // Counted as it comes, so that a long answer shows in the next flush.
        Count(server, PX_STAT_PARENT_BYTES, from.wire - counted);
        counted = from.wire;
        plain.clear();
        if (inflate) {
            if (!PxGzipFeed(&inflater, piece.data(), piece.size(), false, &plain)) {
                ok = false;
                break;
            }
        } else {
            plain.swap(piece);
        }
        if (fromLink && !inflate) {
            scratch.clear();
            PxGzipFeed(&counter, plain.data(), plain.size(), false, &scratch);
            originalBytes += scratch.size();
        }
        if (keep) {
            kept += plain;
            keep = kept.size() <= CACHE_ENTRY_LIMIT;
            if (!keep) std::string().swap(kept);
        }
        if (deflate) {
            packed.clear();
            PxGzipFeed(&deflater, plain.data(), plain.size(), false, &packed);
            ok = WritePiece(&to, packed);
        } else {
            ok = WritePiece(&to, plain, from.done);
        }
        if (from.done) break;
    }
    Count(server, PX_STAT_PARENT_BYTES, from.wire - counted);
    if (r == 0) from.done = true;
    // The gzip member ends with the body, even when its last piece was empty.
    if (ok && deflate && from.done) {
        packed.clear();
        PxGzipFeed(&deflater, nullptr, 0, true, &packed);
        ok = WritePiece(&to, packed, true);
    }
    // Without a body the head goes now; a body that broke off gets no end.
    if (ok && (r >= 0 || !to.sent)) ok = r >= 0 ? WriteEnd(&to) : WritePiece(&to, std::string());
    const bool complete = ok && from.done;
    sent += to.sent;
    Count(server, PX_STAT_CLIENT_BYTES, sent);
    if (fromLink) {
        // The link's sizes: what came compressed, and what it was before.
        Count(server, PX_STAT_LINK_COMPRESSED, from.wire);
        Count(server, PX_STAT_LINK_ORIGINAL, inflate ? inflater.out : originalBytes);
    }
    if (deflate) {
        Count(server, PX_STAT_SENT_ORIGINAL, deflater.in);
        Count(server, PX_STAT_SENT_COMPRESSED, deflater.out);
    }
    PxGzipEnd(&inflater);
    PxGzipEnd(&deflater);
    PxGzipEnd(&counter);
    if (complete && HopStays(answer, answerFraming)) KeepIdle(server, &c->upstream);
    else CloseUpstream(&c->upstream);
    if (complete && keep) {
        uint64_t expires = OsGetSystemTimeAsFileTime() + static_cast<uint64_t>(decision.freshSeconds) * 10000000ull;
        std::lock_guard<std::mutex> held(server->cacheLock);
        if (PxCacheStore(&server->cache, request.target, EncodeStored(request.headers, decision, keptHead, kept),
                         expires))
            Count(server, PX_STAT_CACHE_STORES, 1);
    }
    return complete && keepAlive && clientFraming != FRAME_CLOSE;
}

}  // namespace

std::chrono::steady_clock::time_point PxExpireIdleHops(PxServer *server, std::chrono::steady_clock::time_point now)
{
    auto due = std::chrono::steady_clock::time_point::max();
    std::vector<OsSocket> expired;
    {
        std::lock_guard<std::mutex> held(server->idleHopsLock);
        std::vector<PxIdleHop> &pool = server->idleHops;
        for (size_t i = pool.size(); i-- > 0;) {
            const auto end = pool[i].since + std::chrono::milliseconds(IDLE_HOP_MS);
            if (end <= now) {
                expired.push_back(pool[i].socket);
                pool.erase(pool.begin() + static_cast<long>(i));
            } else if (end < due) {
                due = end;
            }
        }
    }
    for (OsSocket s : expired) OsCloseSocket(s);
    return due;
}

void PxCloseIdleHops(PxServer *server)
{
    std::lock_guard<std::mutex> held(server->idleHopsLock);
    for (PxIdleHop &idle : server->idleHops) OsCloseSocket(idle.socket);
    server->idleHops.clear();
}

bool PxServeProxyRequest(PxServer *server, OsSocket socket, const PxRequest &request, std::string *buffered)
{
    Client c{server, socket, std::move(*buffered), Upstream()};
    {
        std::lock_guard<std::mutex> held(server->lock);
        ++server->counters.forwarded;
    }
    bool stays = false;
    if (request.method == "CONNECT") Tunnel(&c, request);
    else stays = ForwardOne(&c, request);
    CloseUpstream(&c.upstream);
    buffered->swap(c.buffered);
    return stays;
}
