// Request heads and their framing (see http_codec.h).
#include "http_codec.h"

#include <cstring>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string Trim(const std::string &text)
{
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// The elements of a comma-separated header value, blanks trimmed, empty
// elements dropped.
std::vector<std::string> ListOf(const std::string &value)
{
    std::vector<std::string> items;
    for (size_t pos = 0; pos <= value.size();) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        std::string item = Trim(value.substr(pos, comma - pos));
        if (!item.empty()) items.push_back(item);
        pos = comma + 1;
    }
    return items;
}

bool IsDecimal(const std::string &text)
{
    // 18 digits stay far below the 64-bit limit; no body is that long.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool PxEqualsNoCase(const std::string &a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

size_t PxHeadEnd(const std::string &text)
{
    size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? end : end + 4;
}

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
    out->version = line.substr(s2 + 1);
    // Trailing blanks after the version are not part of it.
    while (!out->version.empty() && out->version.back() == ' ') out->version.pop_back();
    if (out->version.compare(0, 5, "HTTP/") != 0) return false;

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

const PxHeader *PxFindHeader(const PxRequest &request, const char *name)
{
    for (const PxHeader &h : request.headers)
        if (PxEqualsNoCase(h.name, name)) return &h;
    return nullptr;
}

bool PxCheckFraming(const PxRequest &request, PxFraming *out, const char **why)
{
    *out = PxFraming();
    if (request.malformedLines != 0) {
        *why = "a header line without a name";
        return false;
    }
    bool haveLength = false, haveCoding = false;
    int hosts = 0;
    std::string length, lastCoding;
    for (const PxHeader &h : request.headers) {
        for (char c : h.name)
            if (!IsTokenChar(c)) {
                // "Name : v" or a folded line: readers differ on what it means.
                *why = "a header name that is not a token";
                return false;
            }
        if (PxEqualsNoCase(h.name, "Host")) ++hosts;
        if (PxEqualsNoCase(h.name, "Content-Length")) {
            std::vector<std::string> items = ListOf(h.value);
            if (items.empty()) {
                *why = "an empty Content-Length";
                return false;
            }
            for (const std::string &item : items) {
                if (!IsDecimal(item)) {
                    *why = "a Content-Length that is not a decimal number";
                    return false;
                }
                // Leading zeros must not make equal lengths look different.
                size_t digit = item.find_first_not_of('0');
                std::string n = digit == std::string::npos ? "0" : item.substr(digit);
                if (haveLength && n != length) {
                    *why = "Content-Length headers that disagree";
                    return false;
                }
                haveLength = true;
                length = n;
            }
        }
        if (PxEqualsNoCase(h.name, "Transfer-Encoding")) {
            std::vector<std::string> items = ListOf(h.value);
            if (items.empty()) {
                *why = "an empty Transfer-Encoding";
                return false;
            }
            haveCoding = true;
            lastCoding = items.back();
        }
    }
    if (hosts > 1) {
        *why = "more than one Host header";
        return false;
    }
    if (haveLength && haveCoding) {
        *why = "Content-Length together with Transfer-Encoding";
        return false;
    }
    if (haveCoding) {
        if (!PxEqualsNoCase(lastCoding, "chunked")) {
            *why = "a Transfer-Encoding that does not end in chunked";
            return false;
        }
        out->kind = PX_BODY_CHUNKED;
        return true;
    }
    if (haveLength) {
        out->kind = PX_BODY_LENGTH;
        out->length = std::stoull(length);
    }
    return true;
}

bool PxIsHopByHop(const PxRequest &request, const std::string &name)
{
    for (const char *hop : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
                            "Upgrade", "Proxy-Authorization", "Proxy-Authenticate"})
        if (PxEqualsNoCase(name, hop)) return true;
    for (const PxHeader &h : request.headers) {
        if (!PxEqualsNoCase(h.name, "Connection")) continue;
        for (const std::string &listed : ListOf(h.value))
            if (PxEqualsNoCase(name, listed.c_str())) return true;
    }
    return false;
}

std::string PxForwardHead(const PxRequest &request, const PxFraming &framing, const std::string &extraLines)
{
    std::string head = request.method + " " + request.target + " " + request.version + "\r\n";
    for (const PxHeader &h : request.headers) {
        if (PxEqualsNoCase(h.name, "Content-Length") || PxIsHopByHop(request, h.name)) continue;
        head += h.name + ": " + h.value + "\r\n";
    }
    if (framing.kind == PX_BODY_LENGTH) head += "Content-Length: " + std::to_string(framing.length) + "\r\n";
    return head + extraLines + "\r\n";
}
