// The records of a request head, and the lenient reader the control rules
// use for a head the strict parser refused (http_glue.h reads every head
// first): a configure request it finds there is answered "refused".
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

// Parses text up to its blank line; false when it has no blank line or no
// request line. A header value loses the one space after the colon and
// nothing else (configure values are taken exactly as sent).
bool PxParseRequestHead(const std::string &head, PxRequest *out);
