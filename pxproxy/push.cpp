// A page's subresources sent ahead (push.h): the parent's side reads the
// page, fetches and sends; the child's side reads, keeps and lets waiting
// requests go on.
#include "push.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include "web/page_links.h"

using namespace px;

namespace {

const size_t ENTRY_LIMIT = 4 * 1024 * 1024;  // as the cache keeps at most
// The most of a page's body read for its links, as it came and decoded.
const size_t PARSE_INPUT_LIMIT = 1024 * 1024;
const size_t PARSE_LIMIT = 2 * 1024 * 1024;
// Subresources fetched at once for one page.
const int FETCHES = 4;
// A request waiting for a push gives up once the pushes stood still this
// long: the parent may be stuck on a slow origin.
const auto STALL = std::chrono::milliseconds(5000);
const auto CONNECT_LIMIT = std::chrono::milliseconds(5000);
// What a child takes from one stream: the links of a page and its sheets.
const size_t STREAM_URLS = 2 * PX_PUSH_OBJECTS;
const uint32_t MAX_BUDGET_KB = 1024 * 1024;
// What a parent remembers of what its children asked for themselves.
const auto ASKED_FOR = std::chrono::seconds(30);
const size_t ASKED_MOST = 4096;

Clock::duration AnswerLimit(PxServer *server) { return std::chrono::milliseconds(server->answerTimeoutMs); }
void Count(PxServer *server, int counter, uint64_t n) { PxCount(&server->stats, counter, n); }

std::string Authority(const PxTarget &t) { return t.host + ":" + std::to_string(t.port); }

// Runs a whole body through a codec; false when it broke or gave more
// than limit.
bool Whole(PxCodec *codec, const std::string &in, PxCodecEnd end, size_t limit, std::string *out)
{
    size_t at = 0;
    for (;;) {
        const PxCodecStep step = codec->Step(in.data() + at, in.size() - at, end, 256 * 1024, out);
        at += step.taken;
        if (step.status == PxCodecStatus::BROKEN || out->size() > limit) return false;
        if (step.status == PxCodecStatus::END) return true;
        if (step.status == PxCodecStatus::NEED_INPUT && at == in.size()) return end != PxCodecEnd::FINISH;
    }
}

// The fields a subresource is asked for with: the page's, without
// credentials, conditions or anything of the page's own connection.
std::vector<PxHeader> SubresourceFields(const std::vector<PxHeader> &page)
{
    std::vector<PxHeader> fields = page;
    PxRemoveHopFields(&fields);
    for (const char *name :
         {"Cookie", "Authorization", "If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since",
          "If-Range", "Range", "Content-Length", "Expect", "Host", "Cache-Control", "Pragma", PX_PUSH_FIELD})
        PxRemoveField(&fields, name);
    PxSetField(&fields, "Accept", "*/*");
    return fields;
}

}  // namespace

// ---------------------------------------------------------------------------
// The server's state.

struct PxPushWaiter {
    asio::steady_timer timer;
    explicit PxPushWaiter(const asio::any_io_executor &e) : timer(e) {}
};

struct PxPushState {
    uint64_t budget = 0;  // bytes of subresource bodies per page; 0: no pushing
    // The child's side, under lock.
    std::mutex lock;
    std::atomic<int> streams{0};
    std::map<std::string, PxPushIn *> announced;  // URL -> its stream
    std::vector<PxPushIn *> unlisted;             // streams whose list has not come
    std::vector<std::shared_ptr<PxPushWaiter>> waiters;
    // The parent's: what children asked for themselves lately, by
    // "child URL" (ChildKey), oldest first in askedOrder.
    std::mutex askedLock;
    std::map<std::string, Clock::time_point> asked;
    std::deque<std::pair<Clock::time_point, std::string>> askedOrder;
    // Counts.
    std::atomic<uint64_t> pages{0}, sent{0}, skipped{0}, sentBytes{0};
    std::atomic<uint64_t> received{0}, stored{0}, waits{0}, waitsServed{0};
    std::atomic<int64_t> waiting{0};  // requests waiting now

    // Every waiter looks again (under lock).
    void WakeAll()
    {
        for (const auto &w : waiters) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
};

void PxPushStart(PxServer *server, std::string *warning)
{
    auto state = std::make_shared<PxPushState>();
    uint32_t kb = server->switches.pushBudgetKB;
    const char *env = std::getenv("PXPROXY_PUSH");
    if (!kb && env && *env) {
        int64_t n = 0;
        if (std::string(env) == "on") kb = PX_PUSH_DEFAULT_KB;
        else if (PxParseInteger(env, &n) && n >= 1 && n <= MAX_BUDGET_KB) kb = static_cast<uint32_t>(n);
        else
            *warning = std::string("PXPROXY_PUSH \"") + env + "\" is neither \"on\" nor a budget of 1.." +
                       std::to_string(MAX_BUDGET_KB) + " KiB; pages are not pushed";
    }
    state->budget = uint64_t(kb) * 1024;
    server->push = state;
}

void PxPushStatus(PxServer *server, std::string *out)
{
    PxPushState &s = *server->push;
    auto number = [out](const char *key, uint64_t v) { PxStatusNumber(out, key, static_cast<int64_t>(v)); };
    number("push_budget_kb", s.budget / 1024);
    number("push_pages", s.pages);
    number("push_sent", s.sent);
    number("push_skipped", s.skipped);
    number("push_sent_bytes", s.sentBytes);
    number("push_received", s.received);
    number("push_stored", s.stored);
    number("push_waits", s.waits);
    number("push_waits_announced", s.waitsServed);
    PxStatusNumber(out, "push_waiting", s.waiting.load());
}

void PxPushFigures(const PxServer *server, PxMetricsFigures *figures)
{
    const PxPushState &s = *server->push;
    figures->pushSent = s.sent.load();
    figures->pushStored = s.stored.load();
    figures->pushWaits = s.waits.load();
    figures->pushSkipped = s.skipped.load();
    figures->pushWaiting = static_cast<uint64_t>(std::max<int64_t>(0, s.waiting.load()));
}

void PxPushOffer(bool toParent, const std::string &method, std::vector<PxHeader> *fields)
{
    PxRemoveField(fields, PX_PUSH_FIELD);
    PxRemoveField(fields, PX_PUSH_URL_FIELD);
    if (toParent && method == "GET") fields->push_back(PxHeader{PX_PUSH_FIELD, "accept"});
}

bool PxPushTakeAnnouncement(std::vector<PxHeader> *answerFields)
{
    const bool follows = PxAllValues(*answerFields, PX_PUSH_FIELD) == "follows";
    PxRemoveField(answerFields, PX_PUSH_FIELD);
    PxRemoveField(answerFields, PX_PUSH_URL_FIELD);
    return follows;
}

// ---------------------------------------------------------------------------
// The parent's side.

namespace {

enum class ItemState { WAITING, FETCHING, READY, SKIP, DONE };

struct Item {
    std::string url;
    PxTarget target;
    uint32_t address = 0;  // network order
    ItemState state = ItemState::WAITING;
    std::string message;  // the pushed answer, head and body
    // For its access log line: when its fetch began.
    int64_t unixTime = 0;
    Clock::time_point began;
};

struct Page {
    std::string url;
    PxTarget target;
    uint32_t peer = 0;     // the child's address
    std::string child;     // who it is on the link (ChildKey)
    uint32_t address = 0;  // where the page came from
    uint64_t budget = 0;
    std::vector<PxHeader> request;  // what subresources are asked with
    std::deque<Item> items;         // a deque: links of sheets are added while others are read
    size_t next = 0;                // the next item to fetch
    size_t announced = 0;           // items the child was told of
    uint64_t used = 0, reserved = 0;
    int running = 0;  // fetchers
    bool failed = false;
    asio::steady_timer wake;
    explicit Page(const asio::any_io_executor &e) : wake(e) {}
};

}  // namespace

struct PxPushOut {
    uint32_t peer = 0;  // the child's address
    std::string child;  // who it is on the link (ChildKey)
    std::string url;
    PxTarget target;
    uint32_t address = 0;
    std::vector<PxHeader> request;
    PxCoding coding = PxCoding::IDENTITY;  // the page's body as the origin sent it
    std::string body;
};

namespace {

// Who a child is on the link, for what it asked for itself: the session
// and run it proved, when this parent checks proofs, so that children
// behind one address are told apart; else its address.
std::string ChildKey(const PxServer *server, uint32_t peer, const PxRequest &request)
{
    PxLinkProof proof;
    const PxHeader *field = PxFindField(request.headers, "Proxy-Authorization");
    if (server->admission && field && PxParseLinkProof(field->value, &proof))
        return "session " + PxHex(reinterpret_cast<const uint8_t *>(proof.session.data()), proof.session.size()) + " " +
               std::to_string(proof.run);
    return "address " + std::to_string(peer);
}

}  // namespace

void PxPushAsked(PxServer *server, uint32_t peer, const PxRequest &request)
{
    PxPushState *s = server->push.get();
    if (!s || s->budget == 0 || request.method != "GET" || PxAllValues(request.headers, PX_PUSH_FIELD) != "accept")
        return;
    const Clock::time_point now = Clock::now();
    const std::string key = ChildKey(server, peer, request) + " " + request.target;
    std::lock_guard<std::mutex> held(s->askedLock);
    while (!s->askedOrder.empty() &&
           (s->askedOrder.size() >= ASKED_MOST || s->askedOrder.front().first + ASKED_FOR < now)) {
        auto at = s->asked.find(s->askedOrder.front().second);
        if (at != s->asked.end() && at->second == s->askedOrder.front().first) s->asked.erase(at);
        s->askedOrder.pop_front();
    }
    s->asked[key] = now;
    s->askedOrder.emplace_back(now, key);
}

std::shared_ptr<PxPushOut> PxPushPlan(PxServer *server, const PxRequest &request, uint32_t peer, bool viaParent,
                                      uint32_t pageAddress, int status, const std::vector<PxHeader> &answerFields,
                                      bool framed, std::vector<PxHeader> *childHead)
{
    if (!server->push || server->push->budget == 0 || viaParent || !framed || status != 200 ||
        request.method != "GET" || !PxFromChild(request.headers) ||
        PxAllValues(request.headers, PX_PUSH_FIELD) != "accept")
        return nullptr;
    // A page behind credentials names subresources behind them too.
    if (PxFindField(request.headers, "Authorization")) return nullptr;
    const PxHeader *type = PxFindField(answerFields, "Content-Type");
    const std::string t = type ? PxLowerText(type->value) : "";
    if (t.compare(0, 9, "text/html") != 0 && t.compare(0, 21, "application/xhtml+xml") != 0) return nullptr;
    const std::string te = PxAllValues(answerFields, "Transfer-Encoding");
    if (!te.empty() && !PxSameName(PxTrim(te), "chunked")) return nullptr;
    auto out = std::make_shared<PxPushOut>();
    if (!PxKnownCoding(answerFields, &out->coding) || !PxParseHttpTarget(request.target, &out->target)) return nullptr;
    out->url = request.target;
    out->peer = peer;
    out->child = ChildKey(server, peer, request);
    out->address = pageAddress;
    out->request = SubresourceFields(request.headers);
    PxSetField(childHead, PX_PUSH_FIELD, "follows");
    return out;
}

void PxPushCollect(PxPushOut &out, std::string_view piece)
{
    if (out.body.size() < PARSE_INPUT_LIMIT)
        out.body.append(piece.substr(0, std::min(piece.size(), PARSE_INPUT_LIMIT - out.body.size())));
}

namespace {

// Where a link may be fetched from: the page's origin, or a literal
// address that the destination rule in force allows. Never a name to look
// up: only the page's own was looked up, for the page.
bool Admit(PxServer *server, const Page &page, Item *item)
{
    if (!PxParseHttpTarget(item->url, &item->target)) return false;
    if (item->target.host == page.target.host && item->target.port == page.target.port) {
        item->address = page.address;
        return true;
    }
    if (!server->destinations.limited) return false;
    const std::string &h = item->target.host;
    const uint32_t a = OsParseIPv4(h.c_str());
    if (a == OS_INADDR_NONE || std::count(h.begin(), h.end(), '.') != 3 ||
        h.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    item->address = a;
    return PxDestinationAllowed(server->destinations, a);
}

// Whether the page's child asked for url itself lately.
bool AskedByChild(PxServer *server, const Page &page, const std::string &url)
{
    PxPushState &s = *server->push;
    std::lock_guard<std::mutex> held(s.askedLock);
    auto at = s.asked.find(page.child + " " + url);
    return at != s.asked.end() && at->second + ASKED_FOR >= Clock::now();
}

// Adds the links of a text (resolved against base) that may be pushed:
// not what the child asked for itself (a browser that reads the page as
// it comes asks before the page ends).
void AddLinks(PxServer *server, Page &page, const std::string &base, const std::vector<std::string> &links)
{
    std::set<std::string> seen{page.url};
    for (const Item &i : page.items) seen.insert(i.url);
    for (const std::string &link : links) {
        if (page.items.size() >= PX_PUSH_OBJECTS) return;
        Item item;
        if (!PxResolveLink(base, link, &item.url) || !seen.insert(item.url).second) continue;
        if (Admit(server, page, &item) && !AskedByChild(server, page, item.url)) page.items.push_back(std::move(item));
    }
}

// The page's body decoded for reading, up to PARSE_LIMIT.
std::string Readable(PxCoding coding, const std::string &body)
{
    if (coding == PxCoding::IDENTITY) return body;
    std::string plain;
    if (auto decoder = PxMakeDecoder(coding)) Whole(decoder.get(), body, PxCodecEnd::CONTINUE, PARSE_LIMIT, &plain);
    if (plain.size() > PARSE_LIMIT) plain.resize(PARSE_LIMIT);
    return plain;
}

// Sends text by pieces, each within the answer limit: a long push over a
// slow link is no stuck one.
Task<error_code> SendAll(PxServer *server, tcp::socket &s, const std::string &text)
{
    for (size_t at = 0; at < text.size(); at += RELAY_BYTES) {
        const size_t n = std::min(RELAY_BYTES, text.size() - at);
        if (error_code ec = co_await Send(s, asio::buffer(text.data() + at, n), Clock::now() + AnswerLimit(server)))
            co_return ec;
    }
    co_return error_code();
}

// Asks the item's origin for it, on a kept connection or a new one (once
// more on a new one when a kept one had closed): *parser holds the
// answer's head. False when no head came.
Task<bool> AskOrigin(PxServer *server, const Page &page, const Item &item, std::unique_ptr<Peer> *up,
                     std::optional<Response> *parser, uint64_t *wire)
{
    std::vector<PxHeader> fields = page.request;
    const std::string via = PxAllValues(fields, "Via");
    PxSetField(&fields, "Via", (via.empty() ? "" : via + ", ") + server->loop->via);
    const PxTarget &target = item.target;
    fields.insert(fields.begin(),
                  PxHeader{"Host", target.host + (target.port == 80 ? "" : ":" + std::to_string(target.port))});
    const std::string head = PxFormatRequestHead("GET", target.path, fields);
    *up = server->loop->hops.Take(target.host + ":" + std::to_string(target.port), co_await asio::this_coro::executor);
    bool reused = *up != nullptr;
    for (;;) {
        if (!*up) {
            *up = std::make_unique<Peer>(co_await asio::this_coro::executor);
            if (co_await PxConnect(server, (*up)->socket, item.address, target.port, Clock::now() + CONNECT_LIMIT))
                co_return false;
        }
        ++server->counters.forwarded;
        error_code ec = co_await Send((*up)->socket, head, Clock::now() + AnswerLimit(server));
        if (!ec) Count(server, PX_STAT_REQUEST_BYTES, head.size());
        parser->emplace();
        (*parser)->header_limit(static_cast<uint32_t>(PX_HEAD_LIMIT));
        (*parser)->body_limit(boost::none);
        const HeadEnd r =
            ec ? HeadEnd::BROKEN
               : co_await ReadHead(**up, **parser, PX_HEAD_LIMIT, Clock::now() + AnswerLimit(server), nullptr, wire);
        if (r == HeadEnd::OK) co_return true;
        up->reset();
        if (!reused || r == HeadEnd::TIMEOUT) co_return false;
        reused = false;
    }
}

// What the parent does with a subresource's answer. PUSH: any cache may
// keep it, fresh for a while, in a coding this build can undo, framed
// plainly (a transfer coding other than chunked keeps an answer out of any
// cache). KEEP: it may be kept but must be revalidated before every use:
// pushed, it would cost the child its round trip all the same and the link
// its bytes, but kept by the parent it turns the browser's own request into
// a 304 from the origin. NONE: neither.
enum class Use { NONE, KEEP, PUSH };

Use UseOf(const Page &page, const PxAnswerHead &answer, PxCoding *coding)
{
    const std::string te = PxAllValues(answer.fields, "Transfer-Encoding");
    if (answer.status != 200 || !(te.empty() || PxSameName(PxTrim(te), "chunked")) ||
        !PxKnownCoding(answer.fields, coding))
        return Use::NONE;
    const PxStoreDecision decision = PxDecideKeep(page.request, answer);
    if (!decision.store) return Use::NONE;
    return decision.freshSeconds > 0 ? Use::PUSH : Use::KEEP;
}

// What of the page's budget is left for one more body.
uint64_t BudgetLeft(const Page &page)
{
    return std::min<uint64_t>(page.budget - std::min(page.budget, page.used + page.reserved), ENTRY_LIMIT);
}

// The body whole, within most bytes (reserved from the page's budget
// while it comes, when its length is known). False past most or broken.
Task<bool> ReadWhole(PxServer *server, Page &page, Peer &up, Response &parser, uint64_t most, std::string *body,
                     uint64_t *wire)
{
    const auto length = parser.content_length();
    if (length && *length > most) co_return false;
    const uint64_t reserve = length ? *length : 0;
    page.reserved += reserve;
    std::string piece;
    while (!parser.is_done() && !page.failed && body->size() <= most) {
        const error_code ec = co_await ReadBody(up, parser, &piece, AnswerLimit(server), wire);
        if (ec || piece.empty()) break;
        *body += piece;
    }
    page.reserved -= reserve;
    if (!parser.is_done() || body->size() > most) co_return false;
    page.used += body->size();
    co_return true;
}

// The answer as it goes to the child: text in the link's coding, as any
// answer to a child is, with our Via and its URL.
std::string PushedMessage(PxServer *server, const Page &page, const std::string &url, PxAnswerHead answer,
                          PxCoding coding, std::string body)
{
    int level = 0;
    const PxCoding link = coding == PxCoding::IDENTITY && PxCompressible(answer.fields)
                              ? PxLinkCodingFor(server, page.request, &level)
                              : PxCoding::IDENTITY;
    std::string packed;
    auto encoder = link != PxCoding::IDENTITY ? PxMakeEncoder(link, level) : nullptr;
    if (encoder && Whole(encoder.get(), body, PxCodecEnd::FINISH, ENTRY_LIMIT * 2, &packed)) {
        Count(server, PX_STAT_SENT_ORIGINAL, body.size());
        Count(server, PX_STAT_SENT_COMPRESSED, packed.size());
        body.swap(packed);
        PxSetField(&answer.fields, "Content-Encoding", PxCodingToken(link));
        const std::string vary = PxAllValues(answer.fields, "Vary");
        if (!PxHasToken(vary, "Accept-Encoding"))
            PxSetField(&answer.fields, "Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
    }
    const std::string via = PxAllValues(answer.fields, "Via");
    PxSetField(&answer.fields, "Via", (via.empty() ? "" : via + ", ") + server->loop->via);
    PxSetField(&answer.fields, PX_PUSH_FIELD, "answer");
    PxSetField(&answer.fields, PX_PUSH_URL_FIELD, url);
    PxSetField(&answer.fields, "Content-Length", std::to_string(body.size()));
    return PxFormatAnswerHead(answer) + body;
}

// One subresource into the item's message (READY), from the parent's own
// cache while it is fresh there, else from its origin; anything that goes
// wrong leaves it to the browser.
Task<void> Fetch(PxServer *server, std::shared_ptr<Page> page, size_t index)
{
    const Item item = page->items[index];
    PxAnswerHead answer;
    PxCoding coding;
    std::string body;
    bool fresh = false;
    const bool kept = co_await PxFindKept(server, item.url, page->request, &answer, &body, &fresh);
    if (kept && fresh) {
        if (UseOf(*page, answer, &coding) != Use::PUSH || body.size() > BudgetLeft(*page)) co_return;
        page->used += body.size();
    } else {
        std::unique_ptr<Peer> up;
        std::optional<Response> parser;
        uint64_t wire = 0;
        if (!co_await AskOrigin(server, *page, item, &up, &parser, &wire)) co_return;
        const uint64_t received = OsGetSystemTimeAsFileTime();
        Count(server, PX_STAT_PARENT_FETCHES, 1);
        answer.version = "HTTP/1.1";
        answer.status = static_cast<int>(parser->get().result_int());
        answer.reason = std::string(parser->get().reason());
        answer.fields = FieldsOf(parser->get().base());
        PxPushTakeAnnouncement(&answer.fields);
        const Use use = UseOf(*page, answer, &coding);
        body.clear();  // a stale copy's
        bool whole = false;
        if (use != Use::NONE) whole = co_await ReadWhole(server, *page, *up, *parser, BudgetLeft(*page), &body, &wire);
        Count(server, PX_STAT_PARENT_BYTES, wire);
        if (!whole) co_return;
        if (parser->get().version() == 11 && parser->get().keep_alive() && !parser->need_eof() &&
            up->buffer.size() == 0 && !server->stopping.load()) {
            up->buffer.shrink_to_fit();
            server->loop->hops.Keep(item.target.host + ":" + std::to_string(item.target.port), std::move(up),
                                    PX_ORIGIN_IDLE);
        }
        PxRemoveHopFields(&answer.fields);
        // The parent keeps it as it keeps any answer it fetched.
        co_await PxKeepAnswer(server, item.url, page->request, answer, body, received);
        if (use != Use::PUSH) co_return;
    }
    PxRemoveField(&answer.fields, "Content-Length");
    // A style sheet names fonts and images the browser asks for next.
    const PxHeader *type = PxFindField(answer.fields, "Content-Type");
    if (type && PxLowerText(type->value).compare(0, 8, "text/css") == 0) {
        std::vector<std::string> links;
        PxCssLinks(Readable(coding, body), PX_PUSH_OBJECTS, &links);
        AddLinks(server, *page, item.url, links);
    }
    page->items[index].message = PushedMessage(server, *page, item.url, std::move(answer), coding, std::move(body));
    page->items[index].state = ItemState::READY;
}

Task<void> Fetcher(PxServer *server, std::shared_ptr<Page> page)
{
    while (!page->failed && !server->stopping.load() && page->next < page->items.size()) {
        const size_t i = page->next++;
        page->items[i].state = ItemState::FETCHING;
        page->items[i].unixTime = PxUnixNow();
        page->items[i].began = Clock::now();
        co_await Fetch(server, page, i);
        if (page->items[i].state == ItemState::FETCHING) page->items[i].state = ItemState::SKIP;
        page->wake.cancel();
    }
    --page->running;
    page->wake.cancel();
}

std::string SkipMessage(const std::string &url)
{
    return "HTTP/1.1 204 No Content\r\n" + std::string(PX_PUSH_FIELD) + ": skip\r\n" + PX_PUSH_URL_FIELD + ": " + url +
           "\r\n\r\n";
}

std::string ListMessage(const Page &page, size_t from)
{
    std::string urls;
    for (size_t i = from; i < page.items.size(); ++i) urls += page.items[i].url + "\r\n";
    return "HTTP/1.1 200 OK\r\n" + std::string(PX_PUSH_FIELD) +
           ": list\r\nContent-Type: text/uri-list\r\nContent-Length: " + std::to_string(urls.size()) + "\r\n\r\n" +
           urls;
}

// The page and the links it names that may be pushed.
std::shared_ptr<Page> PlanPage(PxServer *server, PxPushOut &out, const asio::any_io_executor &executor)
{
    auto page = std::make_shared<Page>(executor);
    page->url = out.url;
    page->target = out.target;
    page->peer = out.peer;
    page->child = std::move(out.child);
    page->address = out.address;
    page->request = std::move(out.request);
    page->budget = server->push->budget;
    std::vector<std::string> links;
    std::string base;
    PxHtmlLinks(Readable(out.coding, out.body), PX_PUSH_OBJECTS, &links, &base);
    std::string resolvedBase;
    if (base.empty() || !PxResolveLink(page->url, base, &resolvedBase)) resolvedBase = page->url;
    AddLinks(server, *page, resolvedBase, links);
    return page;
}

// The first item that is ready to go (sent or skipped); *open: whether
// any is still to come.
Item *NextReady(Page &page, bool *open)
{
    Item *ready = nullptr;
    *open = false;
    for (Item &item : page.items) {
        if (!ready && (item.state == ItemState::READY || item.state == ItemState::SKIP)) ready = &item;
        *open = *open || item.state == ItemState::WAITING || item.state == ItemState::FETCHING;
    }
    return ready;
}

// A pushed answer is one the parent fetched and sent: it has its line, as
// the child's request for it would have, from its fetch to its sending.
void NotePushed(PxServer *server, const Page &page, const Item &item, const std::string &message)
{
    PxAccessNote note(server->accessLog, page.peer, "GET", item.url, "HTTP/1.1");
    note.entry.unixTime = item.unixTime;
    note.began = item.began;
    note.Answered(200, message.size() - (message.find("\r\n\r\n") + 4), PX_RESULT_PUSHED);
}

}  // namespace

Task<bool> PxPushSend(PxServer *server, std::shared_ptr<PxPushOut> out, Peer &child)
{
    PxPushState &state = *server->push;
    std::shared_ptr<Page> page = PlanPage(server, *out, co_await asio::this_coro::executor);
    ++state.pages;

    const Clock::time_point until = Clock::now() + AnswerLimit(server);
    bool ok = true;
    auto send = [&](const std::string &text) -> Task<bool> {
        if (co_await SendAll(server, child.socket, text)) co_return false;
        Count(server, PX_STAT_CLIENT_BYTES, text.size());
        co_return true;
    };
    for (int i = 0; i < FETCHES && i < static_cast<int>(page->items.size()); ++i) {
        ++page->running;
        asio::co_spawn(co_await asio::this_coro::executor, Fetcher(server, page), asio::detached);
    }
    for (;;) {
        // Links that sheets named are told of before the sheet goes: the
        // child knows of them before its browser can.
        if (page->announced < page->items.size()) {
            ok = co_await send(ListMessage(*page, page->announced));
            page->announced = page->items.size();
            if (!ok) break;
            continue;
        }
        bool open = false;
        if (Item *ready = NextReady(*page, &open)) {
            const bool pushed = ready->state == ItemState::READY;
            const std::string text = pushed ? std::move(ready->message) : SkipMessage(ready->url);
            ready->state = ItemState::DONE;
            std::string().swap(ready->message);
            if (!(ok = co_await send(text))) break;
            ++(pushed ? state.sent : state.skipped);
            if (pushed) {
                state.sentBytes += text.size();
                NotePushed(server, *page, *ready, text);
            }
            continue;
        }
        if (!open || Clock::now() >= until || server->stopping.load()) break;
        page->wake.expires_at(until);
        co_await page->wake.async_wait(kTuple);
    }
    // What did not come in time is left to the browser.
    page->failed = true;
    if (ok) {
        std::string rest;
        for (Item &item : page->items)
            if (item.state != ItemState::DONE) {
                rest += SkipMessage(item.url);
                ++state.skipped;
            }
        ok = co_await send(rest + "HTTP/1.1 204 No Content\r\n" + PX_PUSH_FIELD + ": end\r\n\r\n");
    }
    co_return ok;
}

// ---------------------------------------------------------------------------
// The child's side.

struct PxPushIn {
    std::shared_ptr<PxPushState> state;
    std::string authority;            // the page's origin
    std::vector<PxHeader> request;    // what the parent asked subresources with
    bool fromLink = false;            // on the compressed link: its sizes are counted
    bool listed = false;              // under state->lock
    std::set<std::string> pending;    // announced and not come, under state->lock
    size_t urls = 0;                  // announced in all
    std::atomic<int64_t> movedAt{0};  // the last byte, steady clock ticks

    void Moved() { movedAt = Clock::now().time_since_epoch().count(); }
    // Under state->lock.
    void Listed()
    {
        listed = true;
        auto &u = state->unlisted;
        u.erase(std::remove(u.begin(), u.end(), this), u.end());
    }
    void Resolve(const std::string &url)
    {
        std::lock_guard<std::mutex> held(state->lock);
        pending.erase(url);
        auto at = state->announced.find(url);
        if (at != state->announced.end() && at->second == this) state->announced.erase(at);
        state->WakeAll();
    }
    ~PxPushIn()
    {
        std::lock_guard<std::mutex> held(state->lock);
        Listed();
        for (const std::string &url : pending) {
            auto at = state->announced.find(url);
            if (at != state->announced.end() && at->second == this) state->announced.erase(at);
        }
        --state->streams;
        state->WakeAll();
    }
};

std::shared_ptr<PxPushIn> PxPushExpect(PxServer *server, const PxTarget &page, const std::vector<PxHeader> &request,
                                       bool fromLink)
{
    auto in = std::make_shared<PxPushIn>();
    in->state = server->push;
    in->authority = Authority(page);
    in->request = SubresourceFields(request);
    in->fromLink = fromLink;
    in->Moved();
    std::lock_guard<std::mutex> held(in->state->lock);
    ++in->state->streams;
    in->state->unlisted.push_back(in.get());
    return in;
}

namespace {

// The link's size before its coding of a pushed body, counted as a
// relayed one is: step by step, in turns, since a few megabytes may
// decode to a hundred gigabytes.
Task<void> CountLink(PxServer *server, const PxAnswerHead &head, const std::string &body)
{
    PxCoding coding;
    if (!PxKnownCoding(head.fields, &coding) || coding == PxCoding::IDENTITY) co_return;
    auto decoder = PxMakeDecoder(coding);
    if (!decoder) co_return;
    uint64_t original = 0;
    co_await PxCountDecoded(*decoder, body, &original);
    Count(server, PX_STAT_LINK_COMPRESSED, body.size());
    Count(server, PX_STAT_LINK_ORIGINAL, original);
}

// One message of the stream into *head and *body; false when the stream
// is broken, malformed or past its bounds.
Task<bool> ReadMessage(PxServer *server, PxPushIn &in, Peer &up, PxAnswerHead *head, std::string *body)
{
    Response parser;
    parser.header_limit(static_cast<uint32_t>(PX_HEAD_LIMIT));
    parser.body_limit(ENTRY_LIMIT);
    uint64_t wire = 0;
    const HeadEnd r = co_await ReadHead(up, parser, PX_HEAD_LIMIT, Clock::now() + AnswerLimit(server), nullptr, &wire);
    Count(server, PX_STAT_PARENT_BYTES, wire);
    if (r != HeadEnd::OK) co_return false;
    in.Moved();
    head->version = "HTTP/1.1";
    head->status = static_cast<int>(parser.get().result_int());
    head->reason = std::string(parser.get().reason());
    head->fields = FieldsOf(parser.get().base());
    // Every message of ours has its length (none for a 204).
    if (parser.chunked() || (!parser.content_length() && head->status != 204) || !parser.get().keep_alive())
        co_return false;
    std::string piece;
    while (!parser.is_done()) {
        uint64_t bytes = 0;
        const error_code ec = co_await ReadBody(up, parser, &piece, AnswerLimit(server), &bytes);
        Count(server, PX_STAT_PARENT_BYTES, bytes);
        if (ec || piece.empty()) co_return false;
        in.Moved();
        *body += piece;
    }
    co_return true;
}

Task<void> Receive(PxServer *server, std::shared_ptr<PxPushIn> in, std::unique_ptr<Peer> up, std::string key,
                   Clock::duration keepFor)
{
    PxPushState &state = *in->state;
    for (;;) {
        PxAnswerHead head;
        std::string body;
        if (server->stopping.load() || !co_await ReadMessage(server, *in, *up, &head, &body)) co_return;
        const std::string kind = PxAllValues(head.fields, PX_PUSH_FIELD);
        const std::string url = PxAllValues(head.fields, PX_PUSH_URL_FIELD);
        if (kind == "end") break;
        if (kind == "list") {
            std::lock_guard<std::mutex> held(state.lock);
            for (size_t at = 0; at < body.size();) {
                size_t end = body.find("\r\n", at);
                if (end == std::string::npos) end = body.size();
                const std::string line = body.substr(at, end - at);
                at = end + 2;
                PxTarget target;
                if (line.empty() || !PxParseHttpTarget(line, &target)) continue;
                if (++in->urls > STREAM_URLS) co_return;
                in->pending.insert(line);
                state.announced[line] = in.get();
            }
            in->Listed();
            state.WakeAll();
            continue;
        }
        bool announced = false;
        {
            std::lock_guard<std::mutex> held(state.lock);
            announced = in->pending.count(url) > 0;
        }
        // Only what was announced; anything else ends the stream.
        if (!announced) co_return;
        if (kind == "answer" && head.status == 200) {
            ++state.received;
            if (in->fromLink) co_await CountLink(server, head, body);
            PxPushTakeAnnouncement(&head.fields);
            PxRemoveField(&head.fields, "Content-Length");
            if (co_await PxKeepAnswer(server, url, in->request, head, body, OsGetSystemTimeAsFileTime()))
                ++state.stored;
        } else if (kind != "skip") {
            co_return;
        }
        in->Resolve(url);
    }
    if (up->buffer.size() == 0 && !server->stopping.load() && keepFor > Clock::duration::zero()) {
        up->buffer.shrink_to_fit();
        server->loop->hops.Keep(key, std::move(up), keepFor);
    }
}

}  // namespace

void PxPushReceive(PxServer *server, std::shared_ptr<PxPushIn> in, std::unique_ptr<Peer> up, const std::string &key,
                   Clock::duration keepFor)
{
    in->Moved();
    asio::co_spawn(asio::make_strand(server->loop->io), Receive(server, std::move(in), std::move(up), key, keepFor),
                   asio::detached);
}

Task<bool> PxPushAwait(PxServer *server, const std::string &url, const PxTarget &target)
{
    PxPushState *state = server->push.get();
    if (!state || state->streams.load() == 0) co_return false;
    const std::string authority = Authority(target);
    const Clock::time_point deadline = Clock::now() + AnswerLimit(server);
    auto waiter = std::make_shared<PxPushWaiter>(co_await asio::this_coro::executor);
    bool waited = false, listed = false;
    for (;;) {
        int64_t moved = 0;
        {
            std::lock_guard<std::mutex> held(state->lock);
            auto &w = state->waiters;
            w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
            const PxPushIn *stream = nullptr;
            if (auto at = state->announced.find(url); at != state->announced.end()) {
                stream = at->second;
                listed = true;
            }
            for (const PxPushIn *s : state->unlisted)
                if (!stream && s->authority == authority) stream = s;
            if (!stream) break;
            moved = stream->movedAt.load();
            w.push_back(waiter);
        }
        const Clock::time_point stalls = Clock::time_point(Clock::duration(moved)) + STALL;
        const Clock::time_point until = std::min(deadline, stalls);
        if (Clock::now() >= until) {
            std::lock_guard<std::mutex> held(state->lock);
            auto &w = state->waiters;
            w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
            break;
        }
        waited = true;
        waiter->timer.expires_at(until);
        ++state->waiting;
        co_await waiter->timer.async_wait(kTuple);
        --state->waiting;
    }
    if (waited) ++state->waits;
    if (waited && listed) ++state->waitsServed;
    co_return waited;
}
