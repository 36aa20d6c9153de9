// Request heads as the control rules read them (see http_codec.h).
#include "http_codec.h"

// Splits the request line at its first two spaces, then walks the header lines up to the blank
// line. The record is reset first, so after a false return it may be partly filled.
bool PxParseRequestHead(const std::string &head, PxRequest *out)
{
    *out = PxRequest();
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    size_t s1 = line.find(' ');
    if (s1 == std::string::npos || s1 == 0) return false;
    size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string::npos || s2 == s1 + 1) return false;
    out->method = line.substr(0, s1);
    out->target = line.substr(s1 + 1, s2 - s1 - 1);
    // Takes all that follows the second space, so "GET / HTTP/1.1 x" gives "HTTP/1.1 x"; the check
    // below looks at the first five characters only.
    out->version = line.substr(s2 + 1);
    // Trailing blanks after the version are not part of it.
    while (!out->version.empty() && out->version.back() == ' ') out->version.pop_back();
    if (out->version.compare(0, 5, "HTTP/") != 0) return false;

    // The bound takes in the last header's own CR LF, so the find below succeeds; without headers
    // lineEnd equals end and the loop is skipped.
    for (size_t pos = lineEnd + 2; pos < end + 2;) {
        size_t next = head.find("\r\n", pos);
        const std::string header = head.substr(pos, next - pos);
        pos = next + 2;
        size_t colon = header.find(':');
        if (colon == std::string::npos || colon == 0) {
            ++out->malformedLines;
            continue;
        }
        PxHeader h;
        h.name = header.substr(0, colon);
        size_t v = colon + 1;
        if (v < header.size() && header[v] == ' ') ++v;
        h.value = header.substr(v);
        out->headers.push_back(h);
    }
    return true;
}
