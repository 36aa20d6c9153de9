// The web proxy: a request that is not a control request goes to the
// origin, or through the parent when one is set, with chunked bodies,
// CONNECT tunnels, the compressed link to the parent and the HTTP cache in
// "cache.db". One exchange is one coroutine, in phases: plan, send, read
// the answer's head, revalidate, plan the answer, relay its body, finish.
// Heads on both sides are read by the strict HTTP parser; what goes on is
// written from the fields it accepted, so no line break or control byte
// reaches the next hop, the client or the cache.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "net.h"
#include "push.h"
#include "web/web.h"

using namespace px;

namespace {

const auto CONNECT_LIMIT = std::chrono::milliseconds(5000);
// How long an idle origin connection is kept: briefly, since servers
// close idle connections of their own after a few seconds.
const auto HOP_IDLE = PX_ORIGIN_IDLE;
const size_t CACHE_ENTRY_LIMIT = 4 * 1024 * 1024;
const char ENTRY_MAGIC[] = "PXE1\n";

uint64_t Now() { return OsGetSystemTimeAsFileTime(); }
int64_t SecondsBetween(uint64_t from, uint64_t to)
{
    return to > from ? static_cast<int64_t>((to - from) / PX_FILETIME_SECOND) : 0;
}
void Count(PxServer *server, int counter, uint64_t amount) { PxCount(&server->stats, counter, amount); }
Clock::duration AnswerLimit(PxServer *server) { return std::chrono::milliseconds(server->answerTimeoutMs); }

// ---------------------------------------------------------------------------
// The cache. Its work is short and done on the loop's own thread, a hit
// with no hand-off; only while the file grows at the start, which can
// take long, does it go to the files' thread to wait there.

template <class F>
Task<void> WithCache(PxServer *server, F f)
{
    if (!server->cacheGrowing.load()) {
        std::lock_guard<std::mutex> held(server->cacheLock);
        f();
        co_return;
    }
    co_await asio::co_spawn(
        server->loop->files,
        [server, &f]() -> Task<void> {
            std::lock_guard<std::mutex> held(server->cacheLock);
            f();
            co_return;
        },
        asio::use_awaitable);
}

// Stored answers: "PXE1\n", the request fields the answer varies on as
// "name: value\n" lines, a blank line, then the answer head and its body.
// Decoded once and kept beside the cache's slot while it is hot.
struct StoredAnswer : PxCacheMemo {
    std::vector<PxHeader> vary;
    PxAnswerHead head;
    std::string_view body;  // in data
    // The head of a hit for a 1.1 client that keeps its connection and is
    // no child, when no client gets the body coded otherwise: all but its
    // Age and the blank line, since every hit has an age of its own.
    std::string hitHead;
    int64_t age = 0;     // its Age when it came
    uint64_t since = 0;  // FILETIME it came: it ages from there
};
using Stored = std::shared_ptr<const StoredAnswer>;

// A stored answer's age now: as it came and the time it has been kept.
int64_t AgeNow(const StoredAnswer &stored)
{
    return std::min(PX_AGE_MOST, stored.age + SecondsBetween(stored.since, Now()));
}

// Appended to out: the cache record's head is already there.
void EncodeStored(const std::vector<PxHeader> &request, const PxStoreDecision &decision, PxAnswerHead head,
                  std::string_view body, std::string *out)
{
    *out += ENTRY_MAGIC;
    for (const std::string &name : decision.vary) *out += name + ": " + PxAllValues(request, name.c_str()) + "\n";
    *out += "\n";
    PxRemoveHopFields(&head.fields);
    PxSetField(&head.fields, "Content-Length", std::to_string(body.size()));
    // Its age as it came; the time it is kept is added as it is served.
    PxSetField(&head.fields, "Age", std::to_string(decision.age));
    *out += PxFormatAnswerHead(head);
    *out += body;
}

// Keeps an answer that came at received (FILETIME) under url. The record
// is made and written outside the cache lock, which is held only to find
// it a place and to enter it in the index: a large store holds no other
// request up.
Task<bool> StoreAnswer(PxServer *server, const std::string &url, const std::vector<PxHeader> &request,
                       const PxStoreDecision &decision, const PxAnswerHead &head, std::string_view body,
                       uint64_t received)
{
    std::string record;
    PxCacheStartRecord(url, &record);
    EncodeStored(request, decision, head, body, &record);
    PxCacheWrite write;
    bool begun = false, kept = false;
    co_await WithCache(server, [&] {
        begun = PxCacheBeginStore(&server->cache, url, std::move(record), received,
                                  received + static_cast<uint64_t>(decision.freshSeconds) * PX_FILETIME_SECOND, &write);
    });
    if (!begun) co_return false;
    PxCacheWriteRecord(&write);
    co_await WithCache(server, [&] { kept = PxCacheEndStore(&server->cache, &write); });
    if (kept) Count(server, PX_STAT_CACHE_STORES, 1);
    co_return kept;
}

bool DecodeStored(StoredAnswer *out)
{
    const std::string &data = out->data;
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
    const size_t headEnd = data.find("\r\n\r\n", at);
    if (headEnd == std::string::npos || !PxParseAnswerHead(data.substr(at, headEnd + 4 - at), &out->head)) return false;
    out->body = std::string_view(data).substr(headEnd + 4);
    const PxHeader *length = PxFindField(out->head.fields, "Content-Length");
    return length && length->value == std::to_string(out->body.size());
}

bool VaryMatches(const StoredAnswer &stored, const std::vector<PxHeader> &request)
{
    for (const PxHeader &v : stored.vary)
        if (PxAllValues(request, v.name.c_str()) != v.value) return false;
    return true;
}

// The coding an answer's body is in, when this build can undo it
// (IDENTITY without Content-Encoding); false for any other or for several.
bool KnownCoding(const std::vector<PxHeader> &fields, PxCoding *coding)
{
    *coding = PxCoding::IDENTITY;
    if (!PxFindField(fields, "Content-Encoding")) return true;
    return PxCodingFromToken(PxAllValues(fields, "Content-Encoding"), coding) && PxCodingAvailable(*coding);
}

// Text-like answers are worth compressing on the link; images, archives
// and media are compressed already.
bool Compressible(const std::vector<PxHeader> &fields)
{
    const PxHeader *type = PxFindField(fields, "Content-Type");
    if (!type) return false;
    const std::string t = PxLowerText(type->value);
    return t.compare(0, 5, "text/") == 0 || t.find("javascript") != std::string::npos ||
           t.find("json") != std::string::npos || t.find("xml") != std::string::npos;
}

// Whether and how long an answer may be kept. One in a coding this proxy
// can undo is kept as it came and decoded for a client that does not take
// that coding: what the client accepts decides, not a Vary on
// Accept-Encoding that common origins leave out. One in another coding is
// only right for clients that name it, so it is kept only when its Vary
// says so, for requests with the same Accept-Encoding.
// asked and received (FILETIME): when the request went and its answer came.
PxStoreDecision DecideStore(const std::vector<PxHeader> &request, const PxAnswerHead &answer, uint64_t asked,
                            uint64_t received)
{
    PxStoreDecision d = PxDecideStore(request, answer, PxUnixOf(received), SecondsBetween(asked, received));
    PxCoding coding;
    if (!KnownCoding(answer.fields, &coding)) {
        d.store = d.store && PxHasToken(PxAllValues(answer.fields, "Vary"), "Accept-Encoding");
        return d;
    }
    auto ae = [](const std::string &name) { return PxSameName(name, "Accept-Encoding"); };
    d.vary.erase(std::remove_if(d.vary.begin(), d.vary.end(), ae), d.vary.end());
    return d;
}

// ---------------------------------------------------------------------------
// One exchange.

struct Hop {
    uint32_t address = 0;  // network order; 0 with a name the parent looks up
    uint16_t port = 0;
    bool viaParent = false;
    bool gzipLink = false;  // the parent's compressed port, answers in gzip
};

struct Refusal {
    int status = 0;  // 0: none
    const char *reason = "";
    std::string body;
    const char *result = nullptr;  // the access log's word, when the status does not tell it
};

Refusal Refused(int status, const char *reason, const std::string &body) { return Refusal{status, reason, body}; }

struct Exchange {
    PxServer *server;
    Peer &client;
    Request &parser;
    const PxRequest &request;
    PxTarget target;
    Hop hop;
    std::string hopKey;  // the pool's key: where the connection goes
    bool http11 = true;
    bool keepAlive = true;
    bool hasBody = false;
    std::string clientEncodings;  // its Accept-Encoding
    bool cacheable = false;
    bool reload = false;
    bool haveStored = false;
    bool storedFresh = false;
    bool revalidating = false;
    Stored stored;
    uint64_t askedAt = 0, receivedAt = 0;  // FILETIME the request went, its answer's head came
    std::unique_ptr<Peer> up;
    bool reused = false;
    std::optional<Response> answer;
    std::vector<PxHeader> answerFields;
    int status = 0;
    bool answerRelayed = false;  // its body went on past the parser, whole
    bool pushFollows = false;    // the parent announced pushes after the answer
    std::shared_ptr<PxPushIn> pushIn;
    std::shared_ptr<PxPushOut> pushOut;
    PxAccessNote note;  // the access log's line, written as the exchange ends
    uint32_t peer;      // the client's address, network order
    Exchange(PxServer *s, Peer &c, uint32_t peer, Request &p, const PxRequest &r)
        : server(s),
          client(c),
          parser(p),
          request(r),
          note(s->accessLog, peer, r.method, r.target, r.version),
          peer(peer)
    {
    }
};

// The parent in force, if any.
bool ParentHop(PxServer *server, Hop *hop, int32_t *sslPort)
{
    auto valid = [](int32_t p) { return p > 0 && p <= 65535; };
    std::lock_guard<std::mutex> held(server->lock);
    const PxSettings &s = server->settings;
    *sslPort = valid(s.sslParentPort) ? s.sslParentPort : -1;
    if (!s.parentIp.set) return false;
    const uint32_t address = OsParseIPv4(s.parentIp.value.c_str());
    if (address == OS_INADDR_NONE) return false;
    hop->address = address;
    hop->viaParent = true;
    if (s.compression == 1 && valid(s.parentCompressedPort)) {
        hop->port = static_cast<uint16_t>(s.parentCompressedPort);
        hop->gzipLink = true;
    } else if (valid(s.parentUncompressedPort)) {
        hop->port = static_cast<uint16_t>(s.parentUncompressedPort);
    }
    return hop->port != 0 || *sslPort > 0;
}

// The address of a destination host under the rule: an address as it is;
// "localhost" is the loopback without a lookup; any other name is refused
// while a limit is set, else looked up, unless a parent takes the request:
// the parent looks it up (*address is then 0).
Refusal Destination(PxServer *server, const std::string &host, bool viaParent, uint32_t *address)
{
    const uint32_t literal = OsParseIPv4(host.c_str());
    int dots = 0;
    for (char ch : host) dots += ch == '.' ? 1 : 0;
    // Only the dotted form with four parts counts as an address.
    const bool isLiteral = (literal != OS_INADDR_NONE || host == "255.255.255.255") && dots == 3 &&
                           host.find_first_not_of("0123456789.") == std::string::npos;
    const std::string refused = "pxproxy: the destination " + host + " is not an allowed network\n";
    if (isLiteral) {
        *address = literal;
    } else if (host == "localhost") {
        *address = OsParseIPv4("127.0.0.1");
    } else if (server->destinations.limited) {
        return Refused(403, "Forbidden", refused);
    } else if (viaParent) {
        *address = 0;
        return Refusal();
    } else if (!OsResolveHostIPv4(host.c_str(), address)) {
        return Refused(502, "Bad Gateway", "pxproxy: the name " + host + " cannot be resolved\n");
    }
    if (!PxDestinationAllowed(server->destinations, *address)) return Refused(403, "Forbidden", refused);
    return Refusal();
}

// Whether the request already passed through this proxy.
bool CameThroughUs(PxServer *server, const std::vector<PxHeader> &fields)
{
    return PxAllValues(fields, "Via").find(server->loop->via.substr(4)) != std::string::npos;
}

// Plan: where the request goes and whether the cache may answer it.
Refusal PlanRoute(Exchange &x, bool tunnel)
{
    PxServer *server = x.server;
    if (CameThroughUs(server, x.request.headers)) {
        ++server->counters.loopsRefused;
        return Refused(508, "Loop Detected", "pxproxy: the request came back to this proxy\n");
    }
    Hop parent;
    int32_t sslParent = -1;
    const bool haveParent = ParentHop(server, &parent, &sslParent);
    const bool viaParent = haveParent && (tunnel ? sslParent > 0 : parent.port != 0);
    uint32_t address = 0;
    Refusal r = Destination(server, x.target.host, viaParent, &address);
    if (r.status == 403) ++server->counters.ruleRefused;
    if (r.status) return r;
    if (viaParent) {
        x.hop = parent;
        if (tunnel) x.hop.port = static_cast<uint16_t>(sslParent), x.hop.gzipLink = false;
        x.hopKey = "parent " + std::to_string(x.hop.address) + ":" + std::to_string(x.hop.port);
    } else {
        x.hop = Hop{address, x.target.port, false, false};
        x.hopKey = x.target.host + ":" + std::to_string(x.target.port);
    }
    if (PxIsOwnAddress(server, x.hop.address, x.hop.port)) {
        ++server->counters.loopsRefused;
        Refusal loop = Refused(403, "Forbidden", "pxproxy: a request to the proxy itself\n");
        loop.result = PX_RESULT_LOOP;
        return loop;
    }
    return Refusal();
}

// Plan: the framing the client used and what it asked of the connection.
Refusal PlanFraming(Exchange &x)
{
    const auto &head = x.parser.get();
    int hosts = 0;
    for (const PxHeader &h : x.request.headers) hosts += PxSameName(h.name, "Host") ? 1 : 0;
    if (hosts > 1) return Refused(400, "Bad Request", "pxproxy: more than one Host header\n");
    // A coding other than chunked last cannot be framed: readers would differ.
    if (head.count(http::field::transfer_encoding) && !x.parser.chunked())
        return Refused(400, "Bad Request", "pxproxy: a Transfer-Encoding that does not end in chunked\n");
    x.hasBody = x.parser.chunked() || (x.parser.content_length() && *x.parser.content_length() > 0);
    x.http11 = head.version() == 11;
    const std::string connection = PxAllValues(x.request.headers, "Connection");
    const std::string proxyConnection = PxAllValues(x.request.headers, "Proxy-Connection");
    x.keepAlive = x.http11 ? !PxHasToken(connection, "close")
                           : PxHasToken(connection, "keep-alive") || PxHasToken(proxyConnection, "keep-alive");
    x.clientEncodings = PxAllValues(x.request.headers, "Accept-Encoding");
    return Refusal();
}

// A child keeps its connection to us as long as we say we wait for it.
void TellChildHowLong(std::vector<PxHeader> *fields)
{
    PxSetField(fields, "Keep-Alive", "timeout=" + std::to_string(PX_LINK_WAIT.count()));
}

// Whether no client gets this stored answer's body coded otherwise than
// it is kept (PlanCodings).
bool PlainForAll(const PxAnswerHead &head)
{
    PxCoding coding;
    if (!KnownCoding(head.fields, &coding)) return true;
    return coding == PxCoding::IDENTITY && (head.status != 200 || !Compressible(head.fields));
}

// The fields of this hop on a stored answer to the client.
void SetStoredHops(PxAnswerHead *head, const std::string &via, bool keepAlive, bool http11, bool child)
{
    PxSetField(&head->fields, "Via", via);
    if (!keepAlive || !http11) PxSetField(&head->fields, "Connection", keepAlive ? "keep-alive" : "close");
    if (keepAlive && child) TellChildHowLong(&head->fields);
}

// A stored entry: its memo when the cache keeps one, else its record read
// from the file outside the cache lock (a large one would hold every
// other request up), decoded and left with the cache as its memo.
Task<Stored> FindStored(PxServer *server, const std::string &key, bool *fresh)
{
    std::shared_ptr<const PxCacheMemo> memo;
    PxCacheRead read;
    bool begun = false;
    co_await WithCache(server, [&] {
        memo = PxCacheFindMemo(&server->cache, key, OsGetSystemTimeAsFileTime(), fresh);
        if (!memo) begun = PxCacheBeginRead(&server->cache, key, &read);
    });
    if (memo) co_return std::static_pointer_cast<const StoredAnswer>(memo);
    if (!begun) co_return nullptr;
    PxCacheReadRecord(&read, key);
    auto entry = std::make_shared<StoredAnswer>();
    bool found = false;
    co_await WithCache(server, [&] {
        found = PxCacheEndRead(&server->cache, key, OsGetSystemTimeAsFileTime(), &read, &entry->data, fresh);
    });
    if (!found || !DecodeStored(entry.get())) co_return nullptr;
    entry->key = key;
    entry->age = PxAgeValue(PxAllValues(entry->head.fields, "Age"));
    entry->since = read.slot.stored;
    if (PlainForAll(entry->head)) {
        PxAnswerHead hit = entry->head;
        hit.version = "HTTP/1.1";
        PxRemoveField(&hit.fields, "Age");
        PxSetField(&hit.fields, "X-Cache", "HIT");
        SetStoredHops(&hit, server->loop->via, true, true, false);
        entry->hitHead = PxFormatAnswerHead(hit);
        entry->hitHead.resize(entry->hitHead.size() - 2);  // the blank line comes after the Age
    }
    co_await WithCache(server, [&] { PxCacheKeepMemo(&server->cache, read, entry); });
    co_return entry;
}

// Plan: the cache answers GETs without a body and without conditions of
// the client's own.
Task<void> PlanCache(Exchange &x)
{
    auto has = [&x](const char *name) { return PxFindField(x.request.headers, name) != nullptr; };
    x.cacheable = x.request.method == "GET" && !x.hasBody && !has("Authorization") && !has("Range") &&
                  !has("If-None-Match") && !has("If-Modified-Since");
    x.reload = PxHasToken(PxAllValues(x.request.headers, "Cache-Control"), "no-cache") ||
               PxHasToken(PxAllValues(x.request.headers, "Pragma"), "no-cache");
    if (!x.cacheable) co_return;
    x.stored = co_await FindStored(x.server, x.request.target, &x.storedFresh);
    x.haveStored = x.stored && VaryMatches(*x.stored, x.request.headers);
    if (!x.haveStored) x.stored.reset();
    x.revalidating = x.haveStored && !x.reload;
}

// Whether the client takes an answer in this coding.
bool Accepts(const Exchange &x, PxCoding coding)
{
    return coding == PxCoding::IDENTITY || PxChooseCoding(x.clientEncodings, {coding}) == coding;
}

// The link's codings as an Accept-Encoding value, best first.
std::string LinkEncodings(const PxServer *server)
{
    std::string value;
    for (const PxLinkCoding &c : server->linkCodings)
        value += (value.empty() ? "" : ", ") + std::string(PxCodingToken(c.coding));
    return value;
}

// The head for the next hop: the parent takes the absolute URL, the
// origin the path; fields of this hop stay here.
std::string RequestHead(Exchange &x, bool withValidators)
{
    std::vector<PxHeader> fields = x.request.headers;
    PxRemoveHopFields(&fields);
    PxRemoveField(&fields, "Expect");
    // The child decodes whatever its link brings for a client that does not
    // take it, so it offers every coding it has, whatever the client asked.
    if (x.hop.gzipLink) PxSetField(&fields, "Accept-Encoding", LinkEncodings(x.server));
    const std::string via = PxAllValues(x.request.headers, "Via");
    PxSetField(&fields, "Via", (via.empty() ? "" : via + ", ") + x.server->loop->via);
    // The URL names the host; a Host field that says otherwise is replaced.
    PxRemoveField(&fields, "Host");
    fields.insert(fields.begin(),
                  PxHeader{"Host", x.target.host + (x.target.port == 80 ? "" : ":" + std::to_string(x.target.port))});
    PxPushOffer(x.hop.viaParent && x.cacheable, x.request.method, &fields);
    if (x.hop.viaParent) PxSignForParent(x.server, x.request.method, x.request.target, &fields);
    if (withValidators) {
        if (const PxHeader *etag = PxFindField(x.stored->head.fields, "ETag"))
            PxSetField(&fields, "If-None-Match", etag->value);
        if (const PxHeader *lm = PxFindField(x.stored->head.fields, "Last-Modified"))
            PxSetField(&fields, "If-Modified-Since", lm->value);
    }
    PxRemoveField(&fields, "Content-Length");
    if (x.parser.chunked()) fields.push_back(PxHeader{"Transfer-Encoding", "chunked"});
    else if (x.hasBody) fields.push_back(PxHeader{"Content-Length", std::to_string(*x.parser.content_length())});
    return PxFormatRequestHead(x.request.method, x.hop.viaParent ? x.request.target : x.target.path, fields);
}

// Send: the request's body goes on as it comes, its head with the first
// piece, re-framed as chunks when it came so.
Task<error_code> SendBody(Exchange &x, const std::string &head, uint64_t *sent, bool *broken)
{
    std::string piece, out = head;
    uint64_t wire = 0;
    const bool chunked = x.parser.chunked();
    for (;;) {
        const error_code ec = co_await ReadBody(x.client, x.parser, &piece, AnswerLimit(x.server), &wire);
        if (ec) {
            *broken = true;
            co_return ec;
        }
        const bool last = x.parser.is_done();
        if (chunked) PxChunkedAppend(&out, piece.data(), piece.size());
        else out += piece;
        if (chunked && last) out += PxChunkedEnd();
        if (!out.empty()) {
            if (error_code w = co_await Send(x.up->socket, out, Clock::now() + AnswerLimit(x.server))) co_return w;
            *sent += out.size();
            out.clear();
        }
        if (last) co_return error_code();
    }
}

// Read head: the answer's, past any interim 1xx (the client was told to
// go on already, if it asked).
Task<HeadEnd> ReadAnswerHead(Exchange &x)
{
    for (;;) {
        x.answer.emplace();
        x.answer->header_limit(static_cast<uint32_t>(PX_HEAD_LIMIT));
        x.answer->body_limit(boost::none);
        if (x.request.method == "HEAD") x.answer->skip(true);
        uint64_t bytes = 0;
        const HeadEnd r =
            co_await ReadHead(*x.up, *x.answer, PX_HEAD_LIMIT, Clock::now() + AnswerLimit(x.server), nullptr, &bytes);
        Count(x.server, PX_STAT_PARENT_BYTES, bytes);
        if (r != HeadEnd::OK) co_return r;
        const int status = static_cast<int>(x.answer->get().result_int());
        if (status >= 200 || status == 101) {
            x.receivedAt = Now();
            x.status = status;
            x.answerFields = FieldsOf(x.answer->get().base());
            x.pushFollows = PxPushTakeAnnouncement(&x.answerFields);
            co_return r;
        }
    }
}

Task<error_code> Connect(Exchange &x)
{
    x.up = std::make_unique<Peer>(co_await asio::this_coro::executor);
    co_return co_await PxConnect(x.server, x.up->socket, x.hop.address, x.hop.port, Clock::now() + CONNECT_LIMIT);
}

// A request that found every connection kept for the parent in use opens
// one more for the next: the pool grows one ahead of what the child needs
// at once (a parent that closes its connections gets no spares),
// so that the next request, or the next page after a pause, pays no
// connection setup over the slow link.
void OpenAhead(Exchange &x)
{
    PxServer *server = x.server;
    if (server->stopping.load() || !server->loop->hops.MayOpenAhead(x.hopKey)) return;
    auto spare = [](PxServer *server, Hop hop, std::string key) -> Task<void> {
        auto peer = std::make_unique<Peer>(co_await asio::this_coro::executor);
        const error_code ec =
            co_await PxConnect(server, peer->socket, hop.address, hop.port, Clock::now() + CONNECT_LIMIT);
        if (!ec && !server->stopping.load()) server->loop->hops.Keep(key, std::move(peer), PX_LINK_KEEP);
        server->loop->hops.Opened(key);
    };
    asio::co_spawn(x.client.socket.get_executor(), spare(server, x.hop, x.hopKey), asio::detached);
}

// How long an idle connection to the parent may be kept: as long as its
// Keep-Alive says, less a second for the way, at most PX_LINK_KEEP.
Clock::duration LinkKeep(const std::vector<PxHeader> &answer)
{
    const std::string keepAlive = PxAllValues(answer, "Keep-Alive");
    const size_t at = keepAlive.find("timeout=");
    if (at == std::string::npos) return PX_LINK_KEEP;
    int64_t seconds = 0;
    const size_t from = at + 8, end = keepAlive.find_first_not_of("0123456789", from);
    if (!PxParseInteger(keepAlive.substr(from, end == std::string::npos ? std::string::npos : end - from), &seconds))
        return PX_LINK_KEEP;
    return std::min<Clock::duration>(PX_LINK_KEEP, std::chrono::seconds(std::max<int64_t>(0, seconds - 1)));
}

// Whether a request may go again when its connection failed under it: its
// method means the same done twice (RFC 9110 section 9.2.2).
bool Idempotent(const std::string &m)
{
    return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// Send: a request without a body may take an idle connection; one the
// next hop closed meanwhile makes it go once more on a new one. One with a
// body, or whose method must not be repeated (a POST with none), always
// goes on a new connection, since it cannot be sent again: the next hop
// may have acted on it before the connection broke.
Task<Refusal> SendRequest(Exchange &x, bool withValidators)
{
    PxServer *server = x.server;
    if (x.hasBody && PxFindField(x.request.headers, "Expect")) {
        if (co_await Send(x.client.socket, std::string("HTTP/1.1 100 Continue\r\n\r\n"),
                          Clock::now() + AnswerLimit(server)))
            co_return Refused(400, "Bad Request", "pxproxy: the client went away\n");
    }
    bool dry = false;
    const bool once = x.hasBody || !Idempotent(x.request.method);
    x.up = once ? nullptr : server->loop->hops.Take(x.hopKey, x.client.socket.get_executor(), &dry);
    x.reused = x.up != nullptr;
    if (dry && x.hop.viaParent) OpenAhead(x);
    for (int attempt = 0;; ++attempt) {
        if (!x.up && (co_await Connect(x)))
            co_return Refused(502, "Bad Gateway", "pxproxy: the next hop cannot be reached\n");
        // Made for each attempt: a request sent again is signed anew.
        const std::string head = RequestHead(x, withValidators);
        ++server->counters.forwarded;
        x.askedAt = Now();
        uint64_t sent = 0;
        bool broken = false;
        error_code ec;
        if (x.hasBody) {
            ec = co_await SendBody(x, head, &sent, &broken);
        } else {
            ec = co_await Send(x.up->socket, head, Clock::now() + AnswerLimit(server));
            if (!ec) sent = head.size();
        }
        Count(server, PX_STAT_REQUEST_BYTES, sent);
        if (broken) co_return Refused(400, "Bad Request", "pxproxy: the request body broke off\n");
        const HeadEnd r = ec ? HeadEnd::BROKEN : co_await ReadAnswerHead(x);
        if (r == HeadEnd::OK) co_return Refusal();
        x.up.reset();
        if (x.reused && attempt == 0 && r != HeadEnd::TIMEOUT) {
            x.reused = false;
            continue;
        }
        if (r == HeadEnd::TIMEOUT)
            co_return Refused(504, "Gateway Timeout", "pxproxy: the next hop did not answer in time\n");
        co_return Refused(502, "Bad Gateway", "pxproxy: the next hop gave no valid answer\n");
    }
}

// Whether the next hop's answer leaves its connection open.
bool HopStays(const Exchange &x)
{
    return x.answer->get().version() == 11 && x.answer->get().keep_alive() && !x.answer->need_eof();
}

void KeepHop(Exchange &x)
{
    const Clock::duration keep = x.hop.viaParent ? LinkKeep(x.answerFields) : Clock::duration(HOP_IDLE);
    if (x.up && x.answer && (x.answer->is_done() || x.answerRelayed) && HopStays(x) && x.up->buffer.size() == 0 &&
        !x.server->stopping.load() && keep > Clock::duration::zero()) {
        // An idle hop keeps no buffer: the pool holds dozens of them.
        x.up->buffer.shrink_to_fit();
        x.server->loop->hops.Keep(x.hopKey, std::move(x.up), keep);
    }
    x.up.reset();
}

Task<void> ServeStoredPage(Exchange &x, const PxAnswerHead &stored, const char *how, bool hit, int64_t age);

// Revalidate: a 304 that names the kept copy refreshes it and answers the
// client from it. One that names another (its ETag differs) says the copy
// is not what the origin has now: it is dropped, and asked for whole.
Task<int> Revalidate(Exchange &x)
{
    PxAnswerHead notModified;
    notModified.status = 304;
    notModified.fields = x.answerFields;
    // The copy is as old as the 304 now; one without a Date is dated as it
    // came, or the copy's old Date would age it at once.
    if (!PxFindField(notModified.fields, "Date"))
        notModified.fields.push_back(PxHeader{"Date", PxFormatHttpDate(PxUnixOf(x.receivedAt))});
    const PxHeader *now = PxFindField(notModified.fields, "ETag");
    const PxHeader *kept = PxFindField(x.stored->head.fields, "ETag");
    const bool same = !now || (kept && kept->value == now->value);
    PxServer *server = x.server;
    PxAnswerHead head = x.stored->head;
    if (same) PxRefreshFields(&head, notModified);
    PxStoreDecision decision;
    if (same) decision = DecideStore(x.request.headers, head, x.askedAt, x.receivedAt);
    if (decision.store)
        co_await StoreAnswer(server, x.request.target, x.request.headers, decision, head, x.stored->body, x.receivedAt);
    else co_await WithCache(server, [&] { PxCacheRemove(&server->cache, x.request.target); });
    KeepHop(x);
    if (!same) co_return 0;
    const int64_t age = PxAnswerAge(head.fields, PxUnixOf(x.receivedAt), SecondsBetween(x.askedAt, x.receivedAt));
    co_await ServeStoredPage(x, head, "REVALIDATED", false, age);
    ++server->counters.revalidated;
    co_return 1;
}

// ---------------------------------------------------------------------------
// Plan the answer: its framing to the client, what the body goes through.

enum class Out { NONE, LENGTH, CHUNKED, CLOSE };

struct AnswerPlan {
    PxAnswerHead head;  // to the client
    Out framing = Out::NONE;
    PxCoding decode = PxCoding::IDENTITY;  // undone for a client that does not take it
    PxCoding encode = PxCoding::IDENTITY;  // for a child on its link
    int level = 0;                         // encode's
    bool fromLink = false;                 // coded on the link from the parent
    PxCoding linkCoding = PxCoding::IDENTITY;
    bool countLink = false;  // from the link, passed on coded: decoded only to count
    PxStoreDecision decision;
    PxAnswerHead keptHead;
};

// The coding for a child pxproxy (its Via) on its link: the first of ours
// it accepts, IDENTITY for any other client or when it takes none of them.
PxCoding LinkCodingFor(const Exchange &x, int *level) { return PxLinkCodingFor(x.server, x.request.headers, level); }

// What a body in these fields goes through to this client: undone when it
// is in a coding the client does not take (a partial one cannot be), or
// compressed for a child when it is text that came uncompressed. Codings
// this build cannot undo go as they are.
void PlanCodings(const Exchange &x, AnswerPlan &p, const std::vector<PxHeader> &fields, int status)
{
    PxCoding coding;
    if (!KnownCoding(fields, &coding)) return;
    if (coding != PxCoding::IDENTITY) {
        if (status == 206 || Accepts(x, coding)) return;
        p.decode = coding;
        PxRemoveField(&p.head.fields, "Content-Encoding");
        return;
    }
    if (status != 200 || !Compressible(fields)) return;
    p.encode = LinkCodingFor(x, &p.level);
    if (p.encode == PxCoding::IDENTITY) return;
    PxSetField(&p.head.fields, "Content-Encoding", PxCodingToken(p.encode));
    const std::string vary = PxAllValues(p.head.fields, "Vary");
    if (!PxHasToken(vary, "Accept-Encoding"))
        PxSetField(&p.head.fields, "Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
}

// The transfer codings other than chunked: they stay on the answer.
std::string OtherCodings(const Exchange &x)
{
    std::string te = PxAllValues(x.answerFields, "Transfer-Encoding");
    std::string out;
    for (size_t i = 0; i <= te.size();) {
        size_t end = te.find(',', i);
        if (end == std::string::npos) end = te.size();
        const std::string item = PxTrim(te.substr(i, end - i));
        if (!item.empty() && !PxSameName(item, "chunked")) out += (out.empty() ? "" : ", ") + item;
        i = end + 1;
    }
    return out;
}

bool Transformed(const AnswerPlan &p) { return p.decode != PxCoding::IDENTITY || p.encode != PxCoding::IDENTITY; }

// The Transfer-Encoding of an answer that goes chunked after its codings.
PxHeader Chunked(const std::string &codings)
{
    return PxHeader{"Transfer-Encoding", codings.empty() ? "chunked" : codings + ", chunked"};
}

// A body whose length changes on the way goes chunked to a 1.1 client
// and ends by closing for a 1.0 one.
void FrameChanged(Exchange &x, AnswerPlan &p, const std::string &codings)
{
    PxRemoveField(&p.head.fields, "Content-Length");
    if (x.http11) {
        p.framing = Out::CHUNKED;
        p.head.fields.push_back(Chunked(codings));
    } else {
        p.framing = Out::CLOSE;
        x.keepAlive = false;
    }
}

// Whether the body goes with the length it came with.
bool KeepsLength(const Exchange &x, const AnswerPlan &p, const std::string &codings)
{
    return x.answer->content_length() && !Transformed(p) && codings.empty();
}

// A HEAD's answer carries the framing fields a GET's would, without its
// body: the length when the body would keep it, else chunked to a 1.1
// client (a 1.0 one would be told by the close).
void FrameHeadAsGet(const Exchange &x, AnswerPlan &p, const std::string &codings)
{
    if (KeepsLength(x, p, codings))
        PxSetField(&p.head.fields, "Content-Length", std::to_string(*x.answer->content_length()));
    else if (x.http11) p.head.fields.push_back(Chunked(codings));
}

void PlanFramingOut(Exchange &x, AnswerPlan &p, bool noBody, bool head, const std::string &codings)
{
    const auto length = x.answer->content_length();
    if (noBody) {
        p.framing = Out::NONE;
        if (head) FrameHeadAsGet(x, p, codings);
    } else if (KeepsLength(x, p, codings)) {
        p.framing = *length == 0 ? Out::NONE : Out::LENGTH;
        PxSetField(&p.head.fields, "Content-Length", std::to_string(*length));
    } else {
        FrameChanged(x, p, codings);
    }
}

// The fields of this hop on an answer to the client.
void SetAnswerHops(Exchange &x, PxAnswerHead &head, const std::vector<PxHeader> &fields)
{
    const std::string via = PxAllValues(fields, "Via");
    PxSetField(&head.fields, "Via", (via.empty() ? "" : via + ", ") + x.server->loop->via);
    if (!x.keepAlive) PxSetField(&head.fields, "Connection", "close");
    if (x.keepAlive && PxFromChild(x.request.headers)) TellChildHowLong(&head.fields);
    // A 1.0 client keeps its connection only when told so.
    if (x.keepAlive && !x.http11) PxSetField(&head.fields, "Connection", "keep-alive");
}

AnswerPlan PlanAnswer(Exchange &x)
{
    AnswerPlan p;
    const std::string codings = OtherCodings(x);
    const bool noBody = x.request.method == "HEAD" || x.status == 204 || x.status == 304 || x.status < 200;
    // A HEAD is answered with the fields a GET of it would get.
    const bool head = x.request.method == "HEAD" && x.status >= 200 && x.status != 204 && x.status != 304;
    p.head.version = "HTTP/1.1";
    p.head.status = x.status;
    p.head.reason = std::string(x.answer->get().reason());
    p.head.fields = x.answerFields;
    PxRemoveHopFields(&p.head.fields);
    PxRemoveField(&p.head.fields, "Content-Length");
    if ((!noBody || head) && codings.empty()) PlanCodings(x, p, x.answerFields, x.status);
    PxCoding coding;
    p.fromLink = x.hop.gzipLink && !noBody && codings.empty() && KnownCoding(x.answerFields, &coding) &&
                 coding != PxCoding::IDENTITY;
    p.linkCoding = p.fromLink ? coding : PxCoding::IDENTITY;
    p.countLink = p.fromLink && p.decode == PxCoding::IDENTITY;
    PlanFramingOut(x, p, noBody, head, codings);
    // A HEAD's codings are in its fields only: no body goes through a codec.
    if (noBody) p.decode = p.encode = PxCoding::IDENTITY;
    SetAnswerHops(x, p.head, x.answerFields);

    // Kept as it came, while it may be kept.
    if (x.cacheable && codings.empty()) {
        PxAnswerHead answer;
        answer.status = x.status;
        answer.fields = x.answerFields;
        p.decision = DecideStore(x.request.headers, answer, x.askedAt, x.receivedAt);
    }
    p.keptHead.version = "HTTP/1.1";
    p.keptHead.status = x.status;
    p.keptHead.reason = p.head.reason;
    p.keptHead.fields = x.answerFields;
    return p;
}

// ---------------------------------------------------------------------------
// Relay: the body through its stages (keep, count, decode, encode) to the
// client, in the client's framing; the head goes with the first piece.
// Every coding step gives at most RELAY_BYTES, so that a small piece of a
// bomb becomes many sends, never one large string.

struct Relay {
    AnswerPlan &plan;
    std::unique_ptr<PxCodec> decoder, encoder, counter;
    std::string out;   // what goes to the client next
    std::string kept;  // the body for the cache, as it came
    bool keep = false;
    uint64_t sent = 0;
    uint64_t decoded = 0;   // decoder's output
    uint64_t original = 0;  // counter's output: the link's body before compression
    uint64_t encodedIn = 0, encodedOut = 0;
    bool decoderEnded = false;  // the coded stream came to its end
    explicit Relay(AnswerPlan &p) : plan(p)
    {
        if (p.decode != PxCoding::IDENTITY) decoder = PxMakeDecoder(p.decode);
        if (p.encode != PxCoding::IDENTITY) encoder = PxMakeEncoder(p.encode, p.level);
        if (p.countLink) counter = PxMakeDecoder(p.linkCoding);
    }
    // Whether the codecs it needs could be made.
    bool Ready() const
    {
        return (plan.decode == PxCoding::IDENTITY || decoder) && (plan.encode == PxCoding::IDENTITY || encoder);
    }
    // Whether what was decoded is all the body held: a coded stream cut
    // short decodes to a part that must not be framed as the whole.
    bool DecodedWhole() const { return !decoder || decoderEnded; }
};

void Frame(Relay &r, const char *data, size_t size)
{
    if (r.plan.framing == Out::CHUNKED) PxChunkedAppend(&r.out, data, size);
    else if (r.plan.framing != Out::NONE) r.out.append(data, size);
}

// Runs the bytes through a codec in steps of at most RELAY_BYTES of
// output, each handed to take; the last step's status.
template <class Take>
PxCodecStatus Steps(PxCodec *codec, const char *data, size_t size, PxCodecEnd end, Take take)
{
    std::string piece;
    PxCodecStep step;
    do {
        piece.clear();
        step = codec->Step(data, size, end, RELAY_BYTES, &piece);
        data += step.taken;
        size -= step.taken;
        take(piece);
    } while (step.status == PxCodecStatus::MORE_OUTPUT);
    return step.status;
}

void Encode(Relay &r, const char *data, size_t size, PxCodecEnd end)
{
    Steps(r.encoder.get(), data, size, end, [&r](const std::string &packed) {
        r.encodedOut += packed.size();
        Frame(r, packed.data(), packed.size());
    });
}

// The stage after decoding: compress for a child (each piece flushed, so
// that a streamed answer keeps flowing), frame.
void Stage(Relay &r, std::string_view plain)
{
    if (!r.encoder) return Frame(r, plain.data(), plain.size());
    if (plain.empty()) return;
    r.encodedIn += plain.size();
    Encode(r, plain.data(), plain.size(), PxCodecEnd::FLUSH);
}

// While the answer may still be kept its last byte waits for the final
// flush, which comes after the store: a client that has the whole answer
// and asks again finds it kept.
Task<error_code> Flush(Exchange &x, Relay &r, bool final = false)
{
    const size_t held = !final && r.keep && !r.out.empty() ? 1 : 0;
    const size_t n = r.out.size() - held;
    if (n == 0) co_return error_code();
    const error_code ec =
        co_await Send(x.client.socket, asio::buffer(r.out.data(), n), Clock::now() + AnswerLimit(x.server));
    if (!ec) r.sent += n;
    r.out.erase(0, n);
    co_return ec;
}

// The link's size before compression of a piece passed on as it came.
Task<void> CountOriginal(Relay &r, std::string_view piece)
{
    if (!r.counter) co_return;
    // Awaited in a statement of its own: inside a condition that
    // short-circuits, g++ 12's build of it crashed.
    const bool going = co_await PxCountDecoded(*r.counter, piece, &r.original);
    if (!going) r.counter.reset();
}

// One piece from the next hop, or a stored body, through the stages.
Task<bool> Pass(Exchange &x, Relay &r, std::string_view piece)
{
    if (r.keep) {
        r.kept += piece;
        r.keep = r.kept.size() <= CACHE_ENTRY_LIMIT;
        if (!r.keep) std::string().swap(r.kept);
    }
    co_await CountOriginal(r, piece);
    if (!r.decoder) {
        Stage(r, piece);
        co_return !co_await Flush(x, r);
    }
    const char *p = piece.data();
    size_t left = piece.size();
    std::string plain;
    PxCodecStep step;
    do {
        plain.clear();
        step = r.decoder->Step(p, left, PxCodecEnd::CONTINUE, RELAY_BYTES, &plain);
        if (step.status == PxCodecStatus::BROKEN) co_return false;
        p += step.taken;
        left -= step.taken;
        r.decoded += plain.size();
        Stage(r, plain);
        if (co_await Flush(x, r)) co_return false;
        if (step.status == PxCodecStatus::MORE_OUTPUT) co_await TakeTurn();
    } while (step.status == PxCodecStatus::MORE_OUTPUT);
    r.decoderEnded = step.status == PxCodecStatus::END;
    co_return true;
}

// The body's end: the encoder's and the last chunk.
void End(Relay &r)
{
    if (r.encoder) Encode(r, nullptr, 0, PxCodecEnd::FINISH);
    if (r.plan.framing == Out::CHUNKED) r.out += PxChunkedEnd();
}

// unsent: what the final flush is still to send.
void CountRelay(Exchange &x, Relay &r, uint64_t wire, uint64_t unsent)
{
    PxServer *server = x.server;
    Count(server, PX_STAT_CLIENT_BYTES, r.sent + unsent);
    if (r.plan.fromLink) {
        // The link's sizes: what came compressed, and what it was before.
        Count(server, PX_STAT_LINK_COMPRESSED, wire);
        Count(server, PX_STAT_LINK_ORIGINAL, r.plan.decode != PxCoding::IDENTITY ? r.decoded : r.original);
    }
    if (r.plan.encode != PxCoding::IDENTITY) {
        Count(server, PX_STAT_SENT_ORIGINAL, r.encodedIn);
        Count(server, PX_STAT_SENT_COMPRESSED, r.encodedOut);
    }
}

// The access log's account of a relayed answer: its body's bytes are
// what went after its head of headBytes.
void NoteRelayed(Exchange &x, const Relay &r, uint64_t headBytes, uint64_t unsent, const char *result)
{
    const uint64_t sent = r.sent + unsent;
    x.note.Answered(r.plan.head.status, sent > headBytes ? sent - headBytes : 0, result);
}

// A body of known length that goes on as it came (not kept, not coded)
// moves socket to socket (RelayRaw) but for its last piece, which is read,
// counted and then sent, so that a client that has the whole answer finds
// it in the counters.
const size_t UNCHANGED_TAIL = 16 * 1024;

bool Unchanged(const AnswerPlan &plan)
{
    return plan.framing == Out::LENGTH && plan.decode == PxCoding::IDENTITY && plan.encode == PxCoding::IDENTITY &&
           !plan.countLink && !plan.decision.store;
}

Task<bool> RelayUnchanged(Exchange &x, AnswerPlan &plan)
{
    PxServer *server = x.server;
    const uint64_t length = *x.answer->content_length();
    std::string out = PxFormatAnswerHead(plan.head);
    const uint64_t headBytes = out.size();
    const size_t early = static_cast<size_t>(std::min<uint64_t>(x.up->buffer.size(), length));
    out.append(static_cast<const char *>(x.up->buffer.data().data()), early);
    x.up->buffer.consume(early);
    Count(server, PX_STAT_PARENT_BYTES, early);
    const uint64_t rest = length - early;
    const uint64_t tail = std::min<uint64_t>(rest, UNCHANGED_TAIL);
    Clock::time_point moved = Clock::now();
    const auto deadline = [&] { return moved + AnswerLimit(server); };
    uint64_t sent = 0;
    error_code ec;
    if (rest > tail) {
        ec = co_await Send(x.client.socket, out, deadline());
        if (!ec) Count(server, PX_STAT_CLIENT_BYTES, out.size());
        if (!ec) sent += out.size();
        out.clear();
        if (!ec)
            ec = co_await RelayRaw(x.up->socket, x.client.socket, rest - tail, deadline, [&](size_t n) {
                moved = Clock::now();
                sent += n;
                // As it comes, so that a long answer shows in the next flush.
                Count(server, PX_STAT_PARENT_BYTES, n);
                Count(server, PX_STAT_CLIENT_BYTES, n);
            });
    }
    if (!ec && tail > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(tail));
        auto [rec, n] = co_await Within(
            asio::async_read(x.up->socket, asio::buffer(out.data() + at, static_cast<size_t>(tail)), kTuple),
            deadline());
        ec = rec;
        if (!ec) Count(server, PX_STAT_PARENT_BYTES, n);
    }
    if (!ec) {
        // Counted before it goes, as every answer's last piece is.
        Count(server, PX_STAT_CLIENT_BYTES, out.size());
        ec = co_await Send(x.client.socket, out, deadline());
        if (!ec) sent += out.size();
    }
    x.note.Answered(plan.head.status, sent > headBytes ? sent - headBytes : 0, PX_RESULT_MISS);
    x.answerRelayed = !ec;
    co_return !ec;
}

// Relay, then finish: store, keep the hop or close. True when the body
// went whole to the client.
Task<bool> RelayBody(Exchange &x, AnswerPlan &plan)
{
    // A page to push for is read as it goes.
    if (Unchanged(plan) && !x.pushOut) co_return co_await RelayUnchanged(x, plan);
    Relay r(plan);
    r.keep = plan.decision.store;
    r.out = PxFormatAnswerHead(plan.head);
    const uint64_t headBytes = r.out.size();
    std::string piece;
    uint64_t wire = 0, counted = 0;
    bool ok = r.Ready();
    error_code ec;
    while (ok && !x.answer->is_done()) {
        ec = co_await ReadBody(*x.up, *x.answer, &piece, AnswerLimit(x.server), &wire);
        // Counted as it comes, so that a long answer shows in the next flush.
        Count(x.server, PX_STAT_PARENT_BYTES, wire - counted);
        counted = wire;
        if (ec || piece.empty()) break;
        if (x.pushOut) PxPushCollect(*x.pushOut, piece);
        ok = co_await Pass(x, r, piece);
    }
    const bool complete = ok && !ec && x.answer->is_done() && r.DecodedWhole();
    if (complete) End(r);
    // Counted and kept before the last send, so that a client that asks
    // again, or for the counters, once it has the answer finds it there.
    const uint64_t unsent = ok ? r.out.size() : 0;
    CountRelay(x, r, wire, unsent);
    NoteRelayed(x, r, headBytes, unsent, PX_RESULT_MISS);
    if (complete && r.keep) {
        PxServer *server = x.server;
        if (server->testStoreDelayMs) {
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(server->testStoreDelayMs));
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_await StoreAnswer(server, x.request.target, x.request.headers, plan.decision, plan.keptHead, r.kept,
                             x.receivedAt);
    }
    // Without a body the head goes now; a body that broke off gets no end.
    if (ok) ok = !co_await Flush(x, r, true);
    co_return complete &&ok;
}

// A stored answer to the client: as it is kept, or through the same stages
// as a relayed one when its coding must be undone for this client or it
// is text for a child.
// Head (its end apart, when the end is the hit's own) and body as they are
// kept, in one write.
Task<void> SendStored(Exchange &x, std::string_view head, std::string_view headEnd, int status, const char *how)
{
    PxServer *server = x.server;
    const std::string_view body = x.stored->body;
    // Counted before it goes, so that a client that asks for the
    // counters once it has the answer finds it in them.
    Count(server, PX_STAT_CLIENT_BYTES, head.size() + headEnd.size() + body.size());
    const std::array<asio::const_buffer, 3> all{asio::buffer(head), asio::buffer(headEnd), asio::buffer(body)};
    const error_code ec = co_await Send(x.client.socket, all, Clock::now() + AnswerLimit(server));
    if (ec) x.keepAlive = false;
    // The X-Cache word is the log's.
    x.note.Answered(status, ec ? 0 : body.size(), how);
}

// A stored answer, age seconds old, to the client: every cache says how old
// what it serves is, so that the next one does not keep it any longer.
Task<void> ServeStored(Exchange &x, const PxAnswerHead &stored, const char *how, bool hit, int64_t age)
{
    PxServer *server = x.server;
    if (hit) {
        Count(server, PX_STAT_CACHE_ANSWERS, 1);
        ++server->counters.cacheHits;
    }
    const bool child = PxFromChild(x.request.headers);
    // The common hit goes out with the head made when the entry was read.
    if (hit && !x.stored->hitHead.empty() && x.keepAlive && x.http11 && !child) {
        char end[40];
        const int n = std::snprintf(end, sizeof end, "Age: %lld\r\n\r\n", static_cast<long long>(age));
        co_return co_await SendStored(x, x.stored->hitHead, std::string_view(end, static_cast<size_t>(n)),
                                      stored.status, how);
    }
    AnswerPlan plan;
    plan.head = stored;
    plan.head.version = "HTTP/1.1";
    PlanCodings(x, plan, stored.fields, stored.status);
    PxSetField(&plan.head.fields, "X-Cache", how);
    PxSetField(&plan.head.fields, "Age", std::to_string(age));
    if (!Transformed(plan)) {
        SetStoredHops(&plan.head, server->loop->via, x.keepAlive, x.http11, child);
        const std::string head = PxFormatAnswerHead(plan.head);
        co_return co_await SendStored(x, head, "", plan.head.status, how);
    }
    FrameChanged(x, plan, "");
    SetStoredHops(&plan.head, server->loop->via, x.keepAlive, x.http11, child);
    Relay r(plan);
    r.out = PxFormatAnswerHead(plan.head);
    const uint64_t headBytes = r.out.size();
    bool ok = r.Ready() && co_await Pass(x, r, x.stored->body) && r.DecodedWhole();
    if (ok) End(r);
    const uint64_t unsent = ok ? r.out.size() : 0;
    CountRelay(x, r, 0, unsent);
    NoteRelayed(x, r, headBytes, unsent, how);
    if (ok) ok = !co_await Flush(x, r, true);
    // A stored body that does not decode is cut off: the client must not
    // take it for whole.
    if (!ok) x.keepAlive = false;
}

// A page a child asked for is pushed for whether it came from the origin
// or from the cache: a second child, or one whose cache was cleared, asks
// for what the first one did. Its connection closes when the pushes break.
Task<void> ServeStoredPage(Exchange &x, const PxAnswerHead &stored, const char *how, bool hit, int64_t age)
{
    PxAnswerHead head = stored;
    x.pushOut = PxPushPlan(x.server, x.request, x.peer, x.hop.viaParent, x.hop.address, head.status, head.fields,
                           x.keepAlive && x.http11, &head.fields);
    co_await ServeStored(x, head, how, hit, age);
    if (!x.pushOut || !x.keepAlive) co_return;
    PxPushCollect(*x.pushOut, x.stored->body);
    if (!co_await PxPushSend(x.server, std::move(x.pushOut), x.client)) x.keepAlive = false;
}

// An unsafe method that succeeded changes what the URL holds (RFC 9111
// section 4.4): the kept copy goes.
Task<void> InvalidateAfter(Exchange &x)
{
    const std::string &m = x.request.method;
    const bool safe = m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
    if (safe || x.status >= 400) co_return;
    PxServer *server = x.server;
    co_await WithCache(server, [&] { PxCacheRemove(&server->cache, x.request.target); });
}

Task<bool> Refuse(Exchange &x, const Refusal &r)
{
    co_await PxRefuse(x.server, x.client, r.status, r.reason, r.body, x.note,
                      r.result ? r.result : PxRefusalResult(r.status));
    co_return false;
}

// One forwarded request; false when the client connection must close.
Task<bool> ForwardOne(Exchange &x)
{
    const Clock::time_point began = Clock::now();
    if (!PxParseHttpTarget(x.request.target, &x.target))
        co_return co_await Refuse(
            x, Refused(400, "Bad Request", "pxproxy: a proxy request needs an absolute http:// URL\n"));
    Refusal r = PlanRoute(x, false);
    if (!r.status) r = PlanFraming(x);
    if (r.status) co_return co_await Refuse(x, r);
    PxPushAsked(x.server, x.peer, x.request);
    co_await PlanCache(x);
    // What the parent announced it pushes is waited for, then looked up again.
    if (x.cacheable && !x.reload && !(x.haveStored && x.storedFresh) &&
        co_await PxPushAwait(x.server, x.request.target, x.target)) {
        x.stored.reset();
        co_await PlanCache(x);
    }
    if (x.haveStored && x.storedFresh && !x.reload) {
        co_await ServeStoredPage(x, x.stored->head, "HIT", true, AgeNow(*x.stored));
        co_return x.keepAlive;
    }
    for (bool validators = x.revalidating;; validators = false) {
        r = co_await SendRequest(x, validators);
        if (r.status) co_return co_await Refuse(x, r);
        Count(x.server, PX_STAT_PARENT_FETCHES, 1);
        if (x.status == 101) {
            // No upgrade was asked for (Upgrade stays on this hop).
            co_return co_await Refuse(x, Refused(502, "Bad Gateway", "pxproxy: the next hop switched protocols\n"));
        }
        if (!validators || x.status != 304) break;
        if (co_await Revalidate(x)) {
            x.server->counters.forwardLatency.Observe(Clock::now() - began);
            co_return x.keepAlive;
        }
        x.revalidating = false;
    }
    co_await InvalidateAfter(x);
    AnswerPlan plan = PlanAnswer(x);
    const bool framed = x.keepAlive && plan.framing != Out::CLOSE;
    x.pushOut = PxPushPlan(x.server, x.request, x.peer, x.hop.viaParent, x.hop.address, x.status, x.answerFields,
                           framed, &plan.head.fields);
    // Pushes follow only on an answer the child asked them for.
    if (x.pushFollows && x.hop.viaParent && x.cacheable && x.status == 200)
        x.pushIn = PxPushExpect(x.server, x.target, x.request.headers, x.hop.gzipLink);
    ++x.server->counters.cacheMisses;
    const bool whole = co_await RelayBody(x, plan);
    x.server->counters.forwardLatency.Observe(Clock::now() - began);
    if (whole && x.pushIn && x.up && HopStays(x)) {
        // The connection goes back to the pool once its pushes are read.
        PxPushReceive(x.server, std::move(x.pushIn), std::move(x.up), x.hopKey, LinkKeep(x.answerFields));
    } else if (whole) {
        KeepHop(x);
    }
    x.up.reset();
    x.pushIn.reset();
    if (whole && framed && x.pushOut && !co_await PxPushSend(x.server, std::move(x.pushOut), x.client)) co_return false;
    co_return whole &&x.keepAlive &&plan.framing != Out::CLOSE;
}

// ---------------------------------------------------------------------------
// The CONNECT tunnel: bytes both ways until either side ends or both sit
// idle past the limit.

Task<void> Pump(tcp::socket &from, tcp::socket &to, Clock::time_point *lastActive, const Clock::duration idle,
                uint64_t *bytes)
{
    co_await RelayRaw(
        from, to, NO_LIMIT, [lastActive, idle] { return *lastActive + idle; },
        [lastActive, bytes](size_t n) {
            *bytes += n;
            *lastActive = Clock::now();
        });
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    from.cancel(ignored);
    to.cancel(ignored);
}

// Through the parent, the tunnel is asked of it first.
Task<Refusal> OpenViaParent(Exchange &x, const std::string &authority)
{
    std::vector<PxHeader> fields{{"Host", authority}, {"Via", x.server->loop->via}};
    PxSignForParent(x.server, "CONNECT", authority, &fields);
    const std::string ask = PxFormatRequestHead("CONNECT", authority, fields);
    const error_code ec = co_await Send(x.up->socket, ask, Clock::now() + AnswerLimit(x.server));
    Count(x.server, PX_STAT_REQUEST_BYTES, ec ? 0 : ask.size());
    x.answer.emplace();
    x.answer->skip(true);
    uint64_t bytes = 0;
    const HeadEnd r =
        ec ? HeadEnd::BROKEN
           : co_await ReadHead(*x.up, *x.answer, PX_HEAD_LIMIT, Clock::now() + AnswerLimit(x.server), nullptr, &bytes);
    Count(x.server, PX_STAT_PARENT_BYTES, bytes);
    if (r != HeadEnd::OK)
        co_return Refused(r == HeadEnd::TIMEOUT ? 504 : 502, r == HeadEnd::TIMEOUT ? "Gateway Timeout" : "Bad Gateway",
                          "pxproxy: the parent did not open the tunnel\n");
    x.status = static_cast<int>(x.answer->get().result_int());
    if (x.status / 100 == 2) co_return Refusal();
    PxAnswerHead head;
    head.version = "HTTP/1.1";
    head.status = x.status;
    head.reason = std::string(x.answer->get().reason());
    head.fields = FieldsOf(x.answer->get().base());
    PxRemoveHopFields(&head.fields);
    PxSetField(&head.fields, "Connection", "close");
    PxSetField(&head.fields, "Content-Length", "0");
    const std::string text = PxFormatAnswerHead(head);
    x.note.Answered(x.status, 0, PX_RESULT_MISS);
    if (!co_await Send(x.client.socket, text, Clock::now() + AnswerLimit(x.server)))
        Count(x.server, PX_STAT_CLIENT_BYTES, text.size());
    co_return Refused(-1, "", "");  // answered already
}

Task<void> Tunnel(Exchange &x)
{
    PxServer *server = x.server;
    if (!PxParseAuthority(x.request.target, 443, &x.target)) {
        co_await Refuse(x, Refused(400, "Bad Request", "pxproxy: CONNECT needs host:port\n"));
        co_return;
    }
    Refusal r = PlanRoute(x, true);
    if (!r.status && co_await Connect(x)) r = Refused(502, "Bad Gateway", "pxproxy: the next hop cannot be reached\n");
    if (r.status) {
        co_await Refuse(x, r);
        co_return;
    }
    ++server->counters.forwarded;
    Count(server, PX_STAT_PARENT_FETCHES, 1);
    const std::string authority = x.target.host + ":" + std::to_string(x.target.port);
    if (x.hop.viaParent) r = co_await OpenViaParent(x, authority);
    if (r.status > 0) co_await Refuse(x, r);
    if (r.status) co_return;
    const std::string established = "HTTP/1.1 200 Connection established\r\nVia: " + server->loop->via + "\r\n\r\n";
    // What either side sent ahead of the tunnel goes first.
    const auto early = x.client.buffer.data();
    const std::array<asio::const_buffer, 1> ahead{asio::buffer(early)};
    const auto limit = Clock::now() + AnswerLimit(server);
    if (co_await Send(x.client.socket, established, limit)) co_return;
    x.note.Answered(200, 0, PX_RESULT_TUNNEL);
    if (co_await Send(x.up->socket, ahead, limit)) co_return;
    const auto late = x.up->buffer.data();
    if (co_await Send(x.client.socket, std::array<asio::const_buffer, 1>{asio::buffer(late)}, limit)) co_return;
    // Counted where the log's note sees it: a tunnel the stop cuts off
    // gets its line with what it carried.
    uint64_t toOrigin = x.client.buffer.size(), &toClient = x.note.entry.bytes;
    toClient = x.up->buffer.size();
    x.client.buffer.consume(x.client.buffer.size());
    x.up->buffer.consume(x.up->buffer.size());
    Count(server, PX_STAT_CLIENT_BYTES, established.size());
    using namespace asio::experimental::awaitable_operators;
    Clock::time_point lastActive = Clock::now();
    const auto idle = std::chrono::milliseconds(server->tunnelIdleMs);
    ++server->counters.tunnelsOpen;
    co_await (Pump(x.client.socket, x.up->socket, &lastActive, idle, &toOrigin) &&
              Pump(x.up->socket, x.client.socket, &lastActive, idle, &toClient));
    --server->counters.tunnelsOpen;
    Count(server, PX_STAT_REQUEST_BYTES, toOrigin);
    Count(server, PX_STAT_PARENT_BYTES, toClient);
    Count(server, PX_STAT_CLIENT_BYTES, toClient);
}

}  // namespace

PxStoreDecision PxDecideKeep(const std::vector<PxHeader> &request, const PxAnswerHead &answer)
{
    const uint64_t now = Now();
    return DecideStore(request, answer, now, now);
}

Task<bool> PxFindKept(PxServer *server, const std::string &url, const std::vector<PxHeader> &request,
                      PxAnswerHead *head, std::string *body, bool *fresh)
{
    const Stored stored = co_await FindStored(server, url, fresh);
    if (!stored || !VaryMatches(*stored, request)) co_return false;
    *head = stored->head;
    PxSetField(&head->fields, "Age", std::to_string(AgeNow(*stored)));
    body->assign(stored->body);
    co_return true;
}

Task<bool> PxKeepAnswer(PxServer *server, const std::string &url, const std::vector<PxHeader> &request,
                        const PxAnswerHead &head, const std::string &body, uint64_t received)
{
    const PxStoreDecision decision = DecideStore(request, head, received, received);
    if (!decision.store || body.size() > CACHE_ENTRY_LIMIT) co_return false;
    co_return co_await StoreAnswer(server, url, request, decision, head, body, received);
}

Task<bool> PxCountDecoded(PxCodec &decoder, std::string_view bytes, uint64_t *decoded)
{
    std::string plain;
    for (;;) {
        plain.clear();
        const PxCodecStep step = decoder.Step(bytes.data(), bytes.size(), PxCodecEnd::CONTINUE, RELAY_BYTES, &plain);
        bytes.remove_prefix(step.taken);
        *decoded += plain.size();
        if (step.status != PxCodecStatus::MORE_OUTPUT)
            co_return step.status != PxCodecStatus::END &&step.status != PxCodecStatus::BROKEN;
        co_await TakeTurn();
    }
}

PxCoding PxLinkCodingFor(const PxServer *server, const std::vector<PxHeader> &request, int *level)
{
    if (PxAllValues(request, "Via").find("pxproxy") == std::string::npos) return PxCoding::IDENTITY;
    std::vector<PxCoding> ours;
    for (const PxLinkCoding &c : server->linkCodings) ours.push_back(c.coding);
    const PxCoding chosen = PxChooseCoding(PxAllValues(request, "Accept-Encoding"), ours);
    for (const PxLinkCoding &c : server->linkCodings)
        if (c.coding == chosen) *level = c.level;
    return chosen;
}

bool PxCompressible(const std::vector<PxHeader> &fields) { return Compressible(fields); }
bool PxKnownCoding(const std::vector<PxHeader> &fields, PxCoding *coding) { return KnownCoding(fields, coding); }

Task<void> PxRefuse(PxServer *server, Peer &client, int status, const char *reason, const std::string &body,
                    PxAccessNote &note, const char *result, const std::string &fields)
{
    note.Answered(status, body.size(), result);
    PxCount(&server->stats, PX_STAT_OWN_ERRORS, 1);
    server->counters.refusals.Count(status);
    // Refused by rule or form; a next hop that failed is no refusal.
    if ((status >= 400 && status < 500) || status == 508) ++server->counters.refused;
    const std::string answer = "HTTP/1.0 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nVia: " + server->loop->via + "\r\n" + fields + "Connection: close\r\n\r\n" + body;
    co_await Send(client.socket, answer, Clock::now() + std::chrono::milliseconds(5000));
}

Task<error_code> PxConnect(PxServer *server, tcp::socket &s, uint32_t address, uint16_t port,
                           Clock::time_point deadline)
{
    // Every connect the proxy makes is bound by the rule, the parent's too.
    if (address == 0 || !PxDestinationAllowed(server->destinations, address) || PxIsOwnAddress(server, address, port))
        co_return asio::error::access_denied;
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address, 4);
    const tcp::endpoint at(asio::ip::address_v4(bytes), port);
    auto [ec] = co_await Within(s.async_connect(at, kTuple), deadline);
    if (ec) {
        error_code ignored;
        s.close(ignored);
        co_return ec;
    }
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.non_blocking(true, ignored);  // for ReadSome and StillIdle
    co_return ec;
}

Task<bool> PxForward(PxServer *server, Peer &client, uint32_t peer, Request &parser, const PxRequest &request)
{
    Exchange x(server, client, peer, parser, request);
    if (request.method != "CONNECT") co_return co_await ForwardOne(x);
    co_await Tunnel(x);
    co_return false;
}
