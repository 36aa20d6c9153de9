// pxproxy's request line and header lines, and what it makes of them.
#include "fuzz_support.h"
#include "pxproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string head(reinterpret_cast<const char *>(data), size);
    PxRequest request;
    if (!PxParseRequestHead(head, &request)) return 0;
    FUZZ_CHECK(!request.method.empty() && request.method.find(' ') == std::string::npos);
    FUZZ_CHECK(!request.target.empty() && request.target.find(' ') == std::string::npos);
    FUZZ_CHECK(request.version.compare(0, 5, "HTTP/") == 0);
    // Every line between the request line and the blank line is a header
    // or counted as malformed; none holds a line end.
    const size_t end = head.find("\r\n\r\n");
    size_t lines = 0;
    for (size_t at = head.find("\r\n"); at < end; at = head.find("\r\n", at + 2)) ++lines;
    FUZZ_CHECK(request.headers.size() + static_cast<size_t>(request.malformedLines) == lines);
    for (const PxHeader &h : request.headers) {
        FUZZ_CHECK(!h.name.empty() && h.name.find(':') == std::string::npos);
        FUZZ_CHECK(h.name.find("\r\n") == std::string::npos && h.value.find("\r\n") == std::string::npos);
        if (h.name.find('\0') == std::string::npos) FUZZ_CHECK(PxFindHeader(request, h.name.c_str()) != nullptr);
    }
    PxRequestKind kind = PxClassifyRequest(request, 11523);
    FUZZ_CHECK(kind >= PX_REQUEST_HEARTBEAT && kind <= PX_REQUEST_OTHER);
    return 0;
}
