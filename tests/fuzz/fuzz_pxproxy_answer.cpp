// An answer head as pxproxy takes it from the next hop: through the strict
// parser and our glue, then written for the client and into the cache
// record. Neither holds a line end or a control byte in a field, and the
// record's head reads back as the same one head.
#include "fuzz_support.h"
#include "http_glue.h"
#include "web/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    px::Response parser;
    size_t length = 0;
    if (px::TakeHead(text, 0, parser, &length) != px::HeadEnd::OK) return 0;
    PxAnswerHead head;
    head.version = "HTTP/1.1";
    head.status = static_cast<int>(parser.get().result_int());
    head.reason = std::string(parser.get().reason());
    head.fields = px::FieldsOf(parser.get().base());
    for (const PxHeader &f : head.fields)
        for (unsigned char c : f.name + f.value) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
    PxRemoveHopFields(&head.fields);
    const std::string written = PxFormatAnswerHead(head);

    px::Response again;
    size_t againLength = 0;
    FUZZ_CHECK(px::TakeHead(written, 0, again, &againLength) == px::HeadEnd::OK);
    FUZZ_CHECK(againLength == written.size());
    PxAnswerHead stored;
    FUZZ_CHECK(PxParseAnswerHead(written + "body", &stored));
    FUZZ_CHECK(stored.status == head.status && stored.fields.size() == head.fields.size());
    for (size_t i = 0; i < head.fields.size(); ++i)
        FUZZ_CHECK(stored.fields[i].name == head.fields[i].name && stored.fields[i].value == head.fields[i].value);
    return 0;
}
