// Answer heads, fields and request targets as a forwarding proxy needs them.
#include "web.h"

// Parses and writes the heads of HTTP answers, edits lists of header fields, and splits request
// targets into host, port and path. Names are compared through PxSameName throughout; PxSetField
// and PxRemoveHopFields delete by way of PxRemoveField, and PxParseHttpTarget leaves host and port
// to PxParseAuthority. No state is kept between calls. A parser that returns false may have filled
// its output in part, so read it only after true.
bool PxHasToken(const std::string &value, const char *token)
{
    size_t i = 0;
    while (i <= value.size()) {
        size_t end = value.find(',', i);
        if (end == std::string::npos) end = value.size();
        std::string item = PxTrim(value.substr(i, end - i));
        // "max-age=0" holds the token "max-age".
        size_t eq = item.find('=');
        if (PxSameName(PxTrim(item.substr(0, eq)), token)) return true;
        i = end + 1;
    }
    return false;
}

bool PxParseAnswerHead(const std::string &text, PxAnswerHead *head)
{
    *head = PxAnswerHead();
    // The blank line must have arrived; whatever follows it in text is ignored.
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t lineEnd = text.find("\r\n");
    const std::string line = text.substr(0, lineEnd);
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    size_t sp = line.find(' ');
    // Three characters must follow the space: "HTTP/1.1 200" has it at 8 and a length of 12, which
    // just passes.
    if (sp == std::string::npos || sp + 4 > line.size()) return false;
    head->version = line.substr(0, sp);
    int status = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        status = status * 10 + (line[i] - '0');
    }
    // "020" would go on as "20": below 100 is no status.
    if (status < 100 || (sp + 4 < line.size() && line[sp + 4] != ' ')) return false;
    head->status = status;
    // The reason may be missing: "HTTP/1.1 200" gives an empty one, "HTTP/1.1 200 OK" gives "OK".
    head->reason = sp + 5 <= line.size() ? line.substr(sp + 5) : "";
    // The last field's line break starts at end, so pos stops at end + 2; a head without fields
    // starts there and skips the loop.
    for (size_t pos = lineEnd + 2; pos < end + 2;) {
        size_t next = text.find("\r\n", pos);
        const std::string field = text.substr(pos, next - pos);
        pos = next + 2;
        size_t colon = field.find(':');
        // A folded or malformed line is not passed on.
        if (colon == std::string::npos || colon == 0 || field[0] == ' ' || field[0] == '\t') continue;
        head->fields.push_back(PxHeader{field.substr(0, colon), PxTrim(field.substr(colon + 1))});
    }
    return true;
}

std::string PxFormatAnswerHead(const PxAnswerHead &head)
{
    std::string out = head.version + " " + std::to_string(head.status) + " " + head.reason + "\r\n";
    for (const PxHeader &f : head.fields) out += f.name + ": " + f.value + "\r\n";
    return out + "\r\n";
}

// Gives the first match, or null. The pointer goes into the vector and is void once fields are
// added or removed.
const PxHeader *PxFindField(const std::vector<PxHeader> &fields, const char *name)
{
    for (const PxHeader &f : fields)
        if (PxSameName(f.name, name)) return &f;
    return nullptr;
}

void PxRemoveField(std::vector<PxHeader> *fields, const char *name)
{
    // Backwards, so that an erase moves only elements already looked at.
    for (size_t i = fields->size(); i-- > 0;)
        if (PxSameName((*fields)[i].name, name)) fields->erase(fields->begin() + static_cast<long>(i));
}

void PxSetField(std::vector<PxHeader> *fields, const char *name, const std::string &value)
{
    // Several fields of the name become one, placed last. value must not refer to a string inside
    // fields, as the removal comes first.
    PxRemoveField(fields, name);
    fields->push_back(PxHeader{name, value});
}

std::string PxAllValues(const std::vector<PxHeader> &fields, const char *name)
{
    std::string joined;
    for (const PxHeader &f : fields)
        if (PxSameName(f.name, name)) joined += (joined.empty() ? "" : ", ") + f.value;
    return joined;
}

void PxRemoveHopFields(std::vector<PxHeader> *fields)
{
    // Connection names further fields of this hop.
    std::vector<std::string> named;
    // Names are gathered before anything is removed, since erasing would upset this loop and take
    // away the Connection fields it reads. "Connection: close, X-A" also removes X-A.
    for (const PxHeader &f : *fields) {
        if (!PxSameName(f.name, "Connection") && !PxSameName(f.name, "Proxy-Connection")) continue;
        size_t i = 0;
        while (i <= f.value.size()) {
            size_t end = f.value.find(',', i);
            if (end == std::string::npos) end = f.value.size();
            std::string item = PxTrim(f.value.substr(i, end - i));
            if (!item.empty()) named.push_back(item);
            i = end + 1;
        }
    }
    for (const std::string &n : named) PxRemoveField(fields, n.c_str());
    // These go whether or not Connection names them.
    static const char *const hop[] = {"Connection", "Keep-Alive", "Proxy-Connection",  "Proxy-Authorization",
                                      "TE",         "Trailer",    "Transfer-Encoding", "Upgrade"};
    for (const char *h : hop) PxRemoveField(fields, h);
}

bool PxParseAuthority(const std::string &authority, uint16_t defaultPort, PxTarget *out)
{
    *out = PxTarget();
    std::string host = authority;
    out->port = defaultPort;
    // IPv6 literals are not taken: the proxy speaks IPv4 only.
    if (host.empty() || host.find_first_of("[]@ \t/\\") != std::string::npos) return false;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        if (!PxParsePort(host.substr(colon + 1), &out->port)) return false;
        host.resize(colon);
    }
    // Refuses ":80", which leaves no host, and "a:b:80", which leaves "a:b".
    if (host.empty() || host.find(':') != std::string::npos) return false;
    for (char &c : host) {
        // Lowered in place, so that spellings differing only in case give the same host.
        c = PxLower(c);
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    out->host = host;
    out->path.assign(1, '/');  // (a literal here trips a false -Wrestrict of g++ 12 at -O3)
    return true;
}

bool PxParseHttpTarget(const std::string &target, PxTarget *out)
{
    if (target.size() < 8) return false;
    if (PxLowerText(target.substr(0, 7)) != "http://") return false;
    // The authority may end without a slash, at a query or a fragment.
    size_t slash = target.find_first_of("/?#", 7);
    const std::string authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    if (!PxParseAuthority(authority, 80, out)) return false;
    std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    size_t hash = path.find('#');
    if (hash != std::string::npos) path.resize(hash);
    if (path.empty() || path[0] != '/') path = "/" + path;
    out->path = path;
    return true;
}
