// What pxproxy reads from the next hop and from clients' bodies: chunked
// framing fed in pieces, answer heads, HTTP dates, gzip streams, targets,
// destination rules, and the links of pages and style sheets a parent
// pushes.
#include "fuzz_support.h"
#include "web/page_links.h"
#include "web/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 16;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    // The decoder never takes more than it is given, stops for good once the
    // body ended, and never makes more data than the body held.
    PxChunkedDecoder d;
    std::string body;
    size_t used = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        const size_t took = PxChunkedDecode(&d, text.data() + at, n, &body);
        FUZZ_CHECK(took <= n);
        used += took;
        if (took < n) {
            FUZZ_CHECK(d.state == PX_CHUNK_DONE || d.state == PX_CHUNK_BAD);
            break;
        }
    }
    FUZZ_CHECK(body.size() <= used);
    if (d.state == PX_CHUNK_DONE) FUZZ_CHECK(PxChunkedDecode(&d, text.data(), text.size(), nullptr) == 0);

    PxAnswerHead head;
    if (PxParseAnswerHead(text, &head)) {
        FUZZ_CHECK(head.status >= 100 && head.status <= 999);
        PxAnswerHead again;
        // What it formats it reads back the same.
        FUZZ_CHECK(PxParseAnswerHead(PxFormatAnswerHead(head), &again));
        FUZZ_CHECK(again.status == head.status && again.fields.size() == head.fields.size());
        PxDecideStore(head.fields, head, 1798000000);
    }

    int64_t seconds = 0;
    if (PxParseHttpDate(text, &seconds)) {
        int64_t back = -1;
        FUZZ_CHECK(PxParseHttpDate(PxFormatHttpDate(seconds), &back) && back == seconds);
    }

    PxGzip gzip;
    std::string plain;
    if (PxGzipBeginInflate(&gzip)) {
        PxGzipFeed(&gzip, text.data(), text.size(), false, &plain);
        FUZZ_CHECK(gzip.out == plain.size());
        PxGzipEnd(&gzip);
    }

    PxTarget target;
    if (PxParseHttpTarget(text, &target)) FUZZ_CHECK(!target.host.empty() && target.port != 0 && target.path[0] == '/');
    PxDestinationRule rule;
    std::string error;
    if (PxParseDestinationRule(text, &rule, &error))
        for (const PxNetwork &n : rule.allowed) FUZZ_CHECK((n.address & ~n.mask) == 0);

    // Links: bounded in number and size, and what resolves is a target a
    // request line carries as it is.
    std::vector<std::string> links;
    std::string base;
    PxHtmlLinks(text, 8, &links, &base);
    FUZZ_CHECK(links.size() <= 8 && base.size() <= PX_LINK_MAX);
    PxCssLinks(text, 8, &links);
    FUZZ_CHECK(links.size() <= 8);
    links.push_back(text);
    for (const std::string &link : links) {
        FUZZ_CHECK(link.size() <= PX_LINK_MAX || link == text);
        std::string url;
        if (!PxResolveLink("http://example.com/dir/page.html", link, &url)) continue;
        PxTarget resolved;
        FUZZ_CHECK(url.size() <= PX_LINK_MAX && PxParseHttpTarget(url, &resolved));
        for (unsigned char c : url) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    }
    return 0;
}
