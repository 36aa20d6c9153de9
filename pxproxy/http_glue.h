// The strict HTTP parser and the rest of the proxy meet here: a head is
// taken from the bytes received only when the parser accepts all of it,
// and what the proxy sends on is written from the fields it accepted.
// Without sockets, so that the fuzz targets try exactly this.
#pragma once

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "http_codec.h"

namespace px {

namespace http = boost::beast::http;
using Request = http::request_parser<http::buffer_body>;
using Response = http::response_parser<http::buffer_body>;

// What taking a head came to.
enum class HeadEnd { OK, MORE, CLOSED, TIMEOUT, TOO_LARGE, BROKEN, MALFORMED };

// Looks for a whole head at the start of text, whose bytes before `from`
// were looked at already. OK with *length (the head's bytes) once the
// parser took the head; MORE while it has not all come. A line end other
// than CR LF, or a line that starts with a blank (a folded one), is
// MALFORMED however the parser would read it: readers differ on those.
template <class Parser>
HeadEnd TakeHead(std::string_view text, size_t from, Parser &parser, size_t *length)
{
    const size_t end = text.find("\r\n\r\n", from > 3 ? from - 3 : 0);
    const size_t scanTo = end == std::string_view::npos ? text.size() : end;
    for (size_t i = from > 0 ? from - 1 : 0; i < scanTo; ++i) {
        const bool loneLf = text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
        const bool loneCr = text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n';
        if (loneLf || loneCr) return HeadEnd::MALFORMED;
    }
    if (end == std::string_view::npos) return HeadEnd::MORE;
    const std::string_view head = text.substr(0, end + 4);
    if (head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos)
        return HeadEnd::MALFORMED;
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done()) return HeadEnd::MALFORMED;
    // A status outside 100..599 ("053") would be read as another one.
    if constexpr (!Parser::is_request::value) {
        const unsigned status = parser.get().result_int();
        if (status < 100 || status > 599) return HeadEnd::MALFORMED;
    }
    *length = head.size();
    return HeadEnd::OK;
}

std::vector<PxHeader> FieldsOf(const http::fields &fields);

}  // namespace px

// The request as the rest of the proxy reads it.
PxRequest PxRequestOf(const px::Request &parser);
// A request head from its parts, the fields in order.
std::string PxFormatRequestHead(const std::string &method, const std::string &target,
                                const std::vector<PxHeader> &fields);
