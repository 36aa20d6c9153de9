/*
 * Answers HTTP requests on the loopback address for the tests, and reads and decodes answers on
 * their side. One thread accepts connections and gives each a thread of its own, in which Serve
 * takes one request after another: head, body, a record under its path, then an answer chosen
 * first from what Put stored and then by the first piece of the path. Both directions keep a
 * string of bytes received but not yet used, so messages that arrive back to back are split
 * correctly. The maps and the released flag are guarded by lock; quit is atomic and is polled, so
 * that the destructor can join the threads.
 */
#include "web_origin.h"

#include <cstring>
#include <memory>

#include "../pxproxy/web/codecs.h"
#include "../pxproxy/web/web.h"
#include "proxy_support.h"
#include "test_support.h"

namespace test {
namespace {

// Appends one received chunk to *buffered. A timeout, an error, the peer's close and quit all give
// false, so a caller cannot tell them apart.
bool ReadMore(OsSocket s, std::string *buffered, uint32_t waitMs, const std::atomic<bool> *quit = nullptr)
{
    // The wait is cut into slices of at most 100 ms, so a thread idle in a 30 s wait still notices
    // quit soon enough for the destructor to join it.
    for (uint32_t waited = 0;; waited += 100) {
        if (quit && quit->load()) return false;
        int r = OsWaitReadable(s, waitMs < 100 ? waitMs : 100);
        if (r < 0) return false;
        if (r == 1) break;
        if (waited >= waitMs) return false;
    }
    char chunk[65536];
    int n = OsRecv(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered->append(chunk, static_cast<size_t>(n));
    return true;
}

// Changes ASCII letters only and keeps the length, so a position found in the lowered copy is
// valid in the original; FieldOf depends on that.
std::string Lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The request body, by its framing; false when it broke off.
bool ReadBody(OsSocket s, const std::string &head, std::string *buffered, std::string *body,
              const std::atomic<bool> *quit)
{
    // Chunked framing is looked at first and wins over a Content-Length. The decoder keeps its
    // state between reads, so a chunk may be split anywhere; bytes it used are erased at once and
    // what follows the last chunk stays for the next request.
    if (Lower(FieldOf(head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
        PxChunkedDecoder d;
        for (;;) {
            size_t used = PxChunkedDecode(&d, buffered->data(), buffered->size(), body);
            buffered->erase(0, used);
            if (d.state == PX_CHUNK_DONE) return true;
            if (d.state == PX_CHUNK_BAD || !ReadMore(s, buffered, 10000, quit)) return false;
        }
    }
    const std::string length = FieldOf(head, "Content-Length");
    // A request with neither framing has an empty body, so a plain GET passes without a further
    // read. The 10 s limit below holds for each read, not for the body as a whole.
    const size_t n = length.empty() ? 0 : std::stoul(length);
    while (buffered->size() < n)
        if (!ReadMore(s, buffered, 10000, quit)) return false;
    *body = buffered->substr(0, n);
    buffered->erase(0, n);
    return true;
}

void Serve(WebOrigin *o, OsSocket c)
{
    std::string buffered;
    for (;;) {
        while (buffered.find("\r\n\r\n") == std::string::npos)
            if (!ReadMore(c, &buffered, 30000, &o->quit)) return;
        const size_t end = buffered.find("\r\n\r\n") + 4;
        const std::string head = buffered.substr(0, end);
        buffered.erase(0, end);
        std::string body;
        if (!ReadBody(c, head, &buffered, &body, &o->quit)) return;
        const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        // The query is dropped: for "GET /text/a?x=1 HTTP/1.1" the target is "/text/a?x=1", path
        // is "/text/a" and kind is "/text". Hits, Head, Body and Put therefore go by the path
        // alone.
        const std::string path = target.substr(0, target.find('?'));
        const std::string kind =
            path.substr(0, path.find('/', 1) == std::string::npos ? path.size() : path.find('/', 1));
        {
            // Recorded before the answer is chosen, so a test can see through Hits that a /held/
            // or /silent/ request has arrived while it is still unanswered.
            std::lock_guard<std::mutex> held(o->lock);
            ++o->hits[path];
            o->lastHead[path] = head;
            o->lastBody[path] = body;
        }
        std::string answer;
        std::pair<std::string, std::string> put;
        bool isPut = false;
        {
            // The entry is copied out under the lock, so a Put during the sending cannot change
            // the answer under way.
            std::lock_guard<std::mutex> held(o->lock);
            auto at = o->site.find(path);
            if ((isPut = at != o->site.end())) put = at->second;
        }
        const bool head_only = head.compare(0, 5, "HEAD ") == 0;
        // A HEAD request gets the same fields, with the length the body would have, but not the
        // body.
        auto plain = [&](const std::string &fields, const std::string &text) {
            answer = "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
                     (head_only ? "" : text);
        };
        // FieldOf finds a name only after a CR LF and needs the blank line that ends a head, so
        // the stored fields are wrapped to look like one.
        const std::string etag = isPut ? FieldOf("\r\n" + put.first + "\r\n", "ETag") : "";
        if (isPut && !etag.empty() && FieldOf(head, "If-None-Match") == etag) {
            answer = "HTTP/1.1 304 Not Modified\r\n" + put.first + "\r\n";
        } else if (isPut) {
            plain(put.first, put.second);
        } else if (kind == "/text") {
            plain("Content-Type: text/plain\r\nCache-Control: max-age=60\r\n", OriginText(path));
        } else if (kind == "/etag") {
            if (FieldOf(head, "If-None-Match") == "\"v1\"")
                answer = "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: no-cache\r\n\r\n";
            else plain("Content-Type: text/plain\r\nETag: \"v1\"\r\nCache-Control: no-cache\r\n", "tagged " + path);
        } else if (kind == "/chunked") {
            answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (const char *piece : {"one ", "two ", "three"}) PxChunkedAppend(&answer, piece, std::strlen(piece));
            answer += PxChunkedEnd();
        } else if (kind == "/echo") {
            plain("Content-Type: application/octet-stream\r\n", body);
        } else if (kind == "/big") {
            // The number starts behind the five characters of "/big/". The head goes out first and
            // the body follows in pieces, so a large n never has to fit in memory: 100000 bytes go
            // as 65536 and then 34464.
            const uint64_t n = std::stoull(path.substr(5));
            if (!SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(n) + "\r\n\r\n"))
                return;
            std::string piece(65536, '\0');
            // Each row of 256 bytes is shifted by one against the row before: byte 0 is 0, byte
            // 256 is 1793, cut to 1. The pattern repeats exactly after 65536 bytes, so the formula
            // holds for any offset in the whole body.
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + i / 256);
            for (uint64_t sent = 0; sent < n && !o->quit;) {
                const size_t take = n - sent < piece.size() ? static_cast<size_t>(n - sent) : piece.size();
                if (!SendAll(c, piece.substr(0, take))) return;
                sent += take;
            }
            // Everything has been sent already, so the shared send below must be skipped.
            continue;
        } else if (kind == "/close") {
            // With no length given, only the end of the connection ends this body; returning lets
            // the connection's thread close the socket.
            SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil the end");
            return;
        } else if (kind == "/gzip") {
            // As common origins do: gzip for a client that takes it, no Vary.
            const std::string text = OriginText(path);
            if (Lower(FieldOf(head, "Accept-Encoding")).find("gzip") == std::string::npos)
                plain("Content-Type: text/plain\r\nCache-Control: max-age=60\r\n", text);
            else
                plain("Content-Type: text/plain\r\nCache-Control: max-age=60\r\nContent-Encoding: gzip\r\n",
                      Encoded("gzip", text));
        } else if (kind == "/vary") {
            plain("Cache-Control: max-age=60\r\nVary: Accept-Language\r\n", "lang=" + FieldOf(head, "Accept-Language"));
        } else if (kind == "/private") {
            plain("Cache-Control: private, max-age=60\r\n", "mine");
        } else if (kind == "/held") {
            {
                // The wait gives up the lock while it sleeps, so other connections go on being
                // served and recorded. Testing quit as well lets the destructor end a request that
                // was never released.
                std::unique_lock<std::mutex> waiting(o->lock);
                o->heldUntil.wait(waiting, [o] { return o->released || o->quit; });
            }
            plain("Content-Type: text/plain\r\nCache-Control: max-age=60\r\n", OriginText(path));
        } else if (kind == "/silent") {
            // Stays until the origin quits or the socket turns readable or fails, as when the
            // client gives up and closes.
            while (!o->quit && OsWaitReadable(c, 100) == 0) {}
            return;
        } else {
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        if (!SendAll(c, answer)) return;
        if (Lower(FieldOf(head, "Connection")).find("close") != std::string::npos) return;
    }
}

}  // namespace

std::string OriginText(const std::string &path)
{
    // The text depends on the path alone, so a test can compute what it expects, and two paths
    // give different bodies.
    std::string text;
    for (int i = 0; i < 200; ++i) text += "text of " + path + " line " + std::to_string(i % 10) + "\n";
    return text;
}

std::string Encoded(const std::string &token, const std::string &text)
{
    PxCoding coding;
    if (!PxCodingFromToken(token, &coding)) return "";
    const std::unique_ptr<PxCodec> encoder = PxMakeEncoder(coding, 6);
    std::string out;
    if (!encoder) return out;
    // The first status only lets the loop start. The whole remaining text is offered with FINISH
    // at each step, and at moves on by what was taken, until the encoder reports END or BROKEN.
    PxCodecStep step{PxCodecStatus::NEED_INPUT, 0};
    for (size_t at = 0; step.status != PxCodecStatus::END && step.status != PxCodecStatus::BROKEN; at += step.taken)
        step = encoder->Step(text.data() + at, text.size() - at, PxCodecEnd::FINISH, 1 << 16, &out);
    return out;
}

std::string Decoded(const std::string &token, const std::string &body)
{
    PxCoding coding;
    if (!PxCodingFromToken(token, &coding)) return "(no such coding)";
    const std::unique_ptr<PxCodec> decoder = PxMakeDecoder(coding);
    if (!decoder) return "(no decoder)";
    std::string out;
    // Starting with MORE_OUTPUT forces at least one step, even for an empty body. If the input
    // runs out before END, as with a truncated stream, the loop stops and the bracketed text is
    // returned.
    PxCodecStep step{PxCodecStatus::MORE_OUTPUT, 0};
    for (size_t at = 0; step.status == PxCodecStatus::MORE_OUTPUT || at < body.size(); at += step.taken) {
        step = decoder->Step(body.data() + at, body.size() - at, PxCodecEnd::CONTINUE, 1 << 16, &out);
        if (step.status == PxCodecStatus::BROKEN || step.status == PxCodecStatus::END) break;
    }
    return step.status == PxCodecStatus::END ? out : "(not a whole " + token + " stream)";
}

// Searches a lowered copy but cuts the value from the original, so its case is kept. The leading
// CR LF in the wanted text makes the name match from the start of a line: "ETag" is not found in
// "X-ETag: 1". The first match counts, and the head must include its closing blank line.
std::string FieldOf(const std::string &head, const std::string &name)
{
    const std::string wanted = "\r\n" + Lower(name) + ":";
    const std::string lower = Lower(head.substr(0, head.find("\r\n\r\n") + 2));
    size_t at = lower.find(wanted);
    if (at == std::string::npos) return "";
    at += wanted.size();
    size_t end = head.find("\r\n", at);
    std::string value = head.substr(at, end - at);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    return value;
}

WebOrigin::WebOrigin()
{
    port = FreePort();
    listener = OsTcpSocket();
    // Listening starts before the constructor returns, so a test can connect at once. A port of 0
    // afterwards tells that the bind or listen failed.
    if (!OsBind(listener, LOOPBACK, port) || !OsListen(listener, 64)) port = 0;
    acceptor = std::thread([this] {
        for (;;) {
            OsSocket c = OsAccept(listener);
            // The connection that ends the wait at teardown comes from the destructor itself and
            // is closed unserved.
            if (quit || c == OS_INVALID_SOCKET) {
                if (c != OS_INVALID_SOCKET) OsCloseSocket(c);
                return;
            }
            ++connections;
            std::lock_guard<std::mutex> held(lock);
            threads.emplace_back([this, c] {
                Serve(this, c);
                OsCloseSocket(c);
            });
        }
    });
}

// The order matters. Setting quit under the lock keeps a /held/ thread from missing the notify
// between its test and its sleep. The connection to our own port gets the acceptor out of
// OsAccept. The acceptor is joined before the loop over threads, because it is what adds to them,
// and the listener is closed once nobody accepts on it.
WebOrigin::~WebOrigin()
{
    {
        std::lock_guard<std::mutex> held(lock);
        quit = true;
    }
    heldUntil.notify_all();
    OsSocket wake = Connect(port);
    if (wake != OS_INVALID_SOCKET) OsCloseSocket(wake);
    acceptor.join();
    for (std::thread &t : threads) t.join();
    OsCloseSocket(listener);
}

// The flag stays set, so later /held/ requests are answered without waiting.
void WebOrigin::Release()
{
    {
        std::lock_guard<std::mutex> held(lock);
        released = true;
    }
    heldUntil.notify_all();
}

// A path not requested so far gives 0, and Head and Body give an empty string for it.
int WebOrigin::Hits(const std::string &path)
{
    std::lock_guard<std::mutex> held(lock);
    return hits[path];
}

std::string WebOrigin::Head(const std::string &path)
{
    std::lock_guard<std::mutex> held(lock);
    return lastHead[path];
}

std::string WebOrigin::Body(const std::string &path)
{
    std::lock_guard<std::mutex> held(lock);
    return lastBody[path];
}

// Replaces an earlier entry for the path and comes before the built-in kinds, so even a /text/
// path can be given another answer.
void WebOrigin::Put(const std::string &path, const std::string &fields, const std::string &body)
{
    std::lock_guard<std::mutex> held(lock);
    site[path] = {fields, body};
}

std::string WebOrigin::Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

// When reading fails, complete stays false and the fields hold what was parsed until then. waitMs
// limits each read, not the whole answer.
Answer ReadAnswer(OsSocket s, std::string *buffered, const std::string &method, uint32_t waitMs)
{
    Answer a;
    while (buffered->find("\r\n\r\n") == std::string::npos)
        if (!ReadMore(s, buffered, waitMs)) return a;
    const size_t end = buffered->find("\r\n\r\n") + 4;
    a.head = buffered->substr(0, end);
    buffered->erase(0, end);
    // The status follows the nine characters of "HTTP/1.1 ", and atoi stops at the space behind
    // it.
    if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
    // These answers have no body whatever their fields say; waiting for the Content-Length of a
    // HEAD answer would hang. An interim 1xx counts as an answer of its own, so the caller reads
    // again for the final one.
    if (method == "HEAD" || a.status == 304 || a.status == 204 || a.status / 100 == 1) {
        a.complete = true;
        return a;
    }
    const std::string length = FieldOf(a.head, "Content-Length");
    if (Lower(FieldOf(a.head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
        a.chunked = true;
        PxChunkedDecoder d;
        for (;;) {
            size_t used = PxChunkedDecode(&d, buffered->data(), buffered->size(), &a.body);
            buffered->erase(0, used);
            if (d.state == PX_CHUNK_DONE) break;
            if (d.state == PX_CHUNK_BAD || !ReadMore(s, buffered, waitMs)) return a;
        }
    } else if (!length.empty()) {
        const size_t n = std::stoul(length);
        // The body is taken only once it is whole; after a failure the partial bytes are still in
        // *buffered.
        while (buffered->size() < n)
            if (!ReadMore(s, buffered, waitMs)) return a;
        a.body = buffered->substr(0, n);
        buffered->erase(0, n);
    } else {
        // Without framing, all that arrives until reading ends belongs to the body, so nothing is
        // left over for a next answer.
        while (ReadMore(s, buffered, waitMs)) {}
        a.body.swap(*buffered);
        buffered->clear();
    }
    a.complete = true;
    return a;
}

}  // namespace test
