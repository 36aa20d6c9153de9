// The pieces of pxproxy's web proxy that need no socket: chunked bodies,
// the gzip link, the destination rule and the caching decisions. Plain
// records and free functions, so that each can be tried on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../http_codec.h"  // PxHeader
#include "text.h"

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
// The values of every field of that name, joined by ", " in order.
std::string PxAllValues(const std::vector<PxHeader> &fields, const char *name);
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

// The largest age there is: a larger or overflowing one is taken as this
// (RFC 9111 section 1.2.2).
const int64_t PX_AGE_MOST = 2147483648;

// The seconds an Age field value says: its first member when it is a
// list, 0 when that is no plain count of digits (such a field is ignored,
// RFC 9111 section 5.1), at most PX_AGE_MOST.
int64_t PxAgeValue(const std::string &value);

// How old an answer with these fields is as it comes (RFC 9111 section
// 4.2.3's corrected initial age): what the hops before said in Age, or what
// its Date shows, whichever is more, with the time it took to come. now is
// when it came (seconds since 1970), delay how long after its request.
int64_t PxAnswerAge(const std::vector<PxHeader> &fields, int64_t now, int64_t delay);

struct PxStoreDecision {
    bool store = false;
    int64_t freshSeconds = 0;       // left from now on; 0: must be revalidated before use
    int64_t age = 0;                // the answer's age as it came (PxAnswerAge)
    std::vector<std::string> vary;  // request fields the answer varies on
};

// Whether the answer to a GET may be kept: a 200 without Set-Cookie,
// private or no-store, to a request without Authorization or no-store,
// with a lifetime (max-age, s-maxage, Expires) or a validator (ETag,
// Last-Modified), and a Vary that names fields rather than "*". now, in
// seconds since 1970, is when the answer came, delay how long after its
// request went: its age, from its Age and Date, is taken off its lifetime.
PxStoreDecision PxDecideStore(const std::vector<PxHeader> &request, const PxAnswerHead &answer, int64_t now,
                              int64_t delay = 0);
// The fields of a stored answer a 304 replaces (all but the framing ones).
// The stored Age goes with them: the 304 tells how old the answer is now.
void PxRefreshFields(PxAnswerHead *stored, const PxAnswerHead &notModified);
