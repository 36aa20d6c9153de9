// A request head as pxproxy takes it from a client: through the strict
// parser and our glue, then written again for the next hop. What goes on
// never holds a line end or a control byte in a field, and one head taken
// is exactly one head sent: the next hop reads back the same request.
#include "control.h"
#include "fuzz_support.h"
#include "http_glue.h"
#include "web/web.h"

namespace {

bool Clean(const std::string &text, bool isName)
{
    for (unsigned char c : text) {
        if (c == '\t' && !isName) continue;
        if (c < 0x20 || c == 0x7f || (isName && (c == ' ' || c == ':'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    px::Request parser;
    size_t length = 0;
    if (px::TakeHead(text, 0, parser, &length) != px::HeadEnd::OK) return 0;
    FUZZ_CHECK(length <= size && text.substr(length - 4, 4) == "\r\n\r\n");
    const PxRequest request = PxRequestOf(parser);
    FUZZ_CHECK(Clean(request.target, false) && request.target.find_first_of(" \t") == std::string::npos);
    FUZZ_CHECK(!request.target.empty());
    for (const PxHeader &h : request.headers) FUZZ_CHECK(Clean(h.name, true) && Clean(h.value, false));
    PxClassifyRequest(request, 11523);

    std::vector<PxHeader> fields = request.headers;
    PxRemoveHopFields(&fields);
    const std::string sent = PxFormatRequestHead(request.method, request.target, fields);
    px::Request again;
    size_t againLength = 0;
    FUZZ_CHECK(px::TakeHead(sent, 0, again, &againLength) == px::HeadEnd::OK);
    FUZZ_CHECK(againLength == sent.size());
    const PxRequest read = PxRequestOf(again);
    FUZZ_CHECK(read.method == request.method && read.target == request.target);
    FUZZ_CHECK(read.headers.size() == fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        FUZZ_CHECK(read.headers[i].name == fields[i].name && read.headers[i].value == fields[i].value);
    return 0;
}
