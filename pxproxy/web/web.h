// The pieces of pxproxy's web proxy that need no socket: chunked bodies,
// the gzip link, the destination rule and the caching decisions. Plain
// records and free functions, so that each can be tried on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../http_codec.h"  // PxHeader

// ---------------------------------------------------------------------------
// Chunked bodies (chunked.cpp).

enum PxChunkedState {
    PX_CHUNK_SIZE,      // reading a size line
    PX_CHUNK_DATA,      // inside a chunk's data
    PX_CHUNK_DATA_END,  // the CR LF after the data
    PX_CHUNK_TRAILER,   // trailer lines after the last chunk
    PX_CHUNK_DONE,      // the body has ended
    PX_CHUNK_BAD,       // malformed: the message cannot be framed
};

struct PxChunkedDecoder {
    int state = PX_CHUNK_SIZE;
    uint64_t left = 0;  // data bytes of the chunk still to come
    std::string line;   // the size or trailer line read so far
};

// Reads size bytes of a chunked body; appends the data to *data (when not
// null). Returns how many bytes belonged to the body: fewer than size when
// it ended (what follows is the next message) or became PX_CHUNK_BAD.
size_t PxChunkedDecode(PxChunkedDecoder *decoder, const char *bytes, size_t size, std::string *data);
// One chunk holding size bytes (nothing for 0), and the last chunk.
void PxChunkedAppend(std::string *out, const char *bytes, size_t size);
const char *PxChunkedEnd();

// ---------------------------------------------------------------------------
// The gzip link (gzip.cpp). One stream each way, fed piece by piece.

struct PxGzip {
    void *stream = nullptr;  // z_stream, owned
    bool deflating = false;
    bool ended = false;  // the gzip member ended (inflate)
    bool failed = false;
    uint64_t in = 0;   // bytes fed
    uint64_t out = 0;  // bytes produced
};

bool PxGzipBeginInflate(PxGzip *gzip);
bool PxGzipBeginDeflate(PxGzip *gzip);
// Feeds size bytes and appends what comes out. finish (deflate only) ends
// the member. False when the stream is damaged or the library failed.
bool PxGzipFeed(PxGzip *gzip, const char *bytes, size_t size, bool finish, std::string *out);
// One bounded step: takes from *bytes/*size (advanced past what it used)
// until at most maxOut bytes came out, so that a small input that inflates
// hugely is handed on piece by piece.
bool PxGzipStep(PxGzip *gzip, const char **bytes, size_t *size, bool finish, size_t maxOut, std::string *out);
void PxGzipEnd(PxGzip *gzip);

// ---------------------------------------------------------------------------
// Where requests may go (destinations.cpp).

struct PxNetwork {
    uint32_t address = 0;  // host order
    uint32_t mask = 0;     // host order
};
struct PxDestinationRule {
    bool limited = false;  // false: any destination
    std::vector<PxNetwork> allowed;
};

// "127.0.0.0/8,10.1.2.3" (commas or spaces between; a bare address is /32).
// An empty text is no limit. False, with *error, when an item is malformed.
bool PxParseDestinationRule(const std::string &text, PxDestinationRule *rule, std::string *error);
// address in network byte order, as the platform layer gives it.
bool PxDestinationAllowed(const PxDestinationRule &rule, uint32_t address);

// ---------------------------------------------------------------------------
// Heads of requests and answers on the wire (message.cpp).

struct PxAnswerHead {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<PxHeader> fields;
};

// The status line and fields of text up to its blank line.
bool PxParseAnswerHead(const std::string &text, PxAnswerHead *head);
std::string PxFormatAnswerHead(const PxAnswerHead &head);
const PxHeader *PxFindField(const std::vector<PxHeader> &fields, const char *name);
void PxRemoveField(std::vector<PxHeader> *fields, const char *name);
void PxSetField(std::vector<PxHeader> *fields, const char *name, const std::string &value);
bool PxSameName(const std::string &a, const char *b);
// Whether a comma-separated field value holds token (case-insensitive).
bool PxHasToken(const std::string &value, const char *token);
// Fields that belong to one connection: Connection and those it names,
// Keep-Alive, Proxy-Connection, Proxy-Authorization, TE, Trailer,
// Transfer-Encoding, Upgrade. Removes them.
void PxRemoveHopFields(std::vector<PxHeader> *fields);

// An absolute "http://host[:port]/path" target, or an "authority" of a
// CONNECT ("host:port"). False when it is neither.
struct PxTarget {
    std::string host;  // lower-cased
    uint16_t port = 80;
    std::string path;  // "/..." (origin form)
};
bool PxParseHttpTarget(const std::string &target, PxTarget *out);
bool PxParseAuthority(const std::string &authority, uint16_t defaultPort, PxTarget *out);

// ---------------------------------------------------------------------------
// What the cache may keep and for how long (freshness.cpp).

// Seconds since 1970 of an HTTP date (IMF-fixdate, RFC 850 or asctime);
// false when it is none.
bool PxParseHttpDate(const std::string &text, int64_t *seconds);
std::string PxFormatHttpDate(int64_t seconds);
// ISO 8601 in UTC, "2026-12-25T16:11:40Z", for logs and the status text.
std::string PxFormatIsoTime(int64_t seconds);
// The Common Log Format's time in UTC, "25/Dec/2026:17:43:06 +0000".
std::string PxFormatLogTime(int64_t seconds);

struct PxStoreDecision {
    bool store = false;
    int64_t freshSeconds = 0;       // 0: must be revalidated before use
    std::vector<std::string> vary;  // request fields the answer varies on
};

// Whether the answer to a GET may be kept: a 200 without Set-Cookie,
// private or no-store, to a request without Authorization or no-store,
// with a lifetime (max-age, s-maxage, Expires) or a validator (ETag,
// Last-Modified), and a Vary that names fields rather than "*". now in
// seconds since 1970.
PxStoreDecision PxDecideStore(const std::vector<PxHeader> &request, const PxAnswerHead &answer, int64_t now);
// The fields of a stored answer a 304 replaces (all but the framing ones).
void PxRefreshFields(PxAnswerHead *stored, const PxAnswerHead &notModified);
