// Request heads and their framing: the one reader of what a client sends,
// shared by everything in the proxy that takes a request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The most a request head may take, its blank line included.
const size_t PX_HEAD_LIMIT = 64 * 1024;

// One parsed request head: the request line and the header lines in order.
struct PxHeader {
    std::string name;
    std::string value;
};
struct PxRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<PxHeader> headers;
    int malformedLines = 0;  // lines without a colon, left out of headers
};

// The offset just past the blank line that ends the head in text, or
// std::string::npos while it has not come.
size_t PxHeadEnd(const std::string &text);

// Parses text up to its blank line; false when it has no blank line or no
// request line. A header value loses the one space after the colon and
// nothing else (configure values are taken exactly as sent).
bool PxParseRequestHead(const std::string &head, PxRequest *out);
// The first header of that name (case-insensitive), or null.
const PxHeader *PxFindHeader(const PxRequest &request, const char *name);
bool PxEqualsNoCase(const std::string &a, const char *b);

// How the body of a request is delimited.
enum PxBodyKind {
    PX_BODY_NONE,
    PX_BODY_LENGTH,   // Content-Length bytes
    PX_BODY_CHUNKED,  // Transfer-Encoding ending in chunked
};
struct PxFraming {
    PxBodyKind kind = PX_BODY_NONE;
    uint64_t length = 0;  // for PX_BODY_LENGTH
};

// Checks the framing of a request as HTTP/1.1 requires it before anything
// is passed on: header names that are tokens (no blank before the colon,
// no folded lines), every Content-Length a decimal number and all of them
// equal, no Content-Length beside a Transfer-Encoding, a Transfer-Encoding
// that ends in chunked, at most one Host. True with *out; false with *why.
bool PxCheckFraming(const PxRequest &request, PxFraming *out, const char **why);

// Whether the header is for this hop only: the ones HTTP names so, and
// every one the Connection header lists.
bool PxIsHopByHop(const PxRequest &request, const std::string &name);

// The head to pass on: the request line, the end-to-end headers (a body
// length as one Content-Length), then `extraLines` (each ending in CR LF)
// and the blank line.
std::string PxForwardHead(const PxRequest &request, const PxFraming &framing, const std::string &extraLines);
