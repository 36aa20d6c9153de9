// Fields the parser accepted, as the proxy's own records (see http_glue.h).
#include "http_glue.h"

namespace px {

// Copies names and values into strings of their own, so the result can outlive the parser; a
// repeated name keeps one entry per field.
std::vector<PxHeader> FieldsOf(const http::fields &fields)
{
    std::vector<PxHeader> out;
    for (const auto &f : fields) out.push_back(PxHeader{std::string(f.name_string()), std::string(f.value())});
    return out;
}

}  // namespace px

PxRequest PxRequestOf(const px::Request &parser)
{
    const auto &h = parser.get();
    PxRequest r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    // Beast gives the version as major times ten plus minor, so 1.1 is 11; any other value is
    // recorded as 1.0.
    r.version = h.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    r.headers = px::FieldsOf(h.base());
    return r;
}

std::string PxFormatRequestHead(const std::string &method, const std::string &target,
                                const std::vector<PxHeader> &fields)
{
    // The version is fixed here, whatever the request came with.
    std::string head = method + " " + target + " HTTP/1.1\r\n";
    for (const PxHeader &f : fields) head += f.name + ": " + f.value + "\r\n";
    return head + "\r\n";
}
