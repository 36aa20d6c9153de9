// The access log's line: escaping, credentials left out, the fields.
#include "access_line.h"

#include <algorithm>
#include <cstdio>

#include "web.h"

// Builds a log line in stages: userinfo is taken out, the text is cut, then escaped, and
// PxAccessLine puts the result between quotes without escaping it again. The caller therefore has
// to fill entry.request through one of the two request-line functions. PxRefusalResult supplies
// the result field for refusals, with unlisted statuses from 500 up becoming HOP_FAILED and the
// other unlisted ones BAD_REQUEST.
const char *PxRefusalResult(int status)
{
    switch (status) {
    case 403: return PX_RESULT_DENIED;
    case 508: return PX_RESULT_LOOP;
    case 502: return PX_RESULT_HOP_FAILED;
    case 504: return PX_RESULT_HOP_TIMEOUT;
    default: return status >= 500 ? PX_RESULT_HOP_FAILED : PX_RESULT_BAD_REQUEST;
    }
}

std::string PxLogEscape(std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xe9 would be negative and index HEX out of bounds.
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += ch;
        } else if (b >= 0x20 && b < 0x7f) {
            out += ch;
        } else {
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 15];
        }
    }
    return out;
}

std::string PxStripUserinfo(std::string_view target, bool authority)
{
    std::string out;
    size_t copied = 0;
    for (size_t from = authority ? 0 : target.find("://"); from != std::string_view::npos;) {
        if (!authority) from += 3;
        // A space ends it too: a refused head's line may hold more than one URL.
        const size_t stop = std::min(target.find_first_of("/?# ", from), target.size());
        // The last '@' counts, so a password that contains one is dropped whole.
        const size_t at = target.substr(from, stop - from).rfind('@');
        if (at != std::string_view::npos) {
            out.append(target.substr(copied, from - copied));
            copied = from + at + 1;
        }
        from = authority ? std::string_view::npos : target.find("://", stop);
    }
    out.append(target.substr(copied));
    return out;
}

namespace {

std::string CutAndEscape(std::string line)
{
    // Cutting before escaping keeps a \xHH from being split; the escaped text may be longer than
    // the limit.
    if (line.size() <= PX_LOG_REQUEST_LIMIT) return PxLogEscape(line);
    line.resize(PX_LOG_REQUEST_LIMIT);
    return PxLogEscape(line) + "...";
}

}  // namespace

std::string PxLogRequestLine(std::string_view method, std::string_view target, std::string_view version)
{
    std::string line(method);
    line += ' ';
    line += PxStripUserinfo(target, method == "CONNECT");
    line += ' ';
    line += version;
    return CutAndEscape(std::move(line));
}

std::string PxLogRawRequestLine(std::string_view head)
{
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return CutAndEscape(std::string(line));
    const std::string_view method = line.substr(0, space);
    std::string rest(line.substr(space));
    // rest starts with the space, at which the authority scan would stop at once, so it is stepped
    // over and put back.
    if (method == "CONNECT") rest = " " + PxStripUserinfo(std::string_view(rest).substr(1), true);
    return CutAndEscape(std::string(method) + PxStripUserinfo(rest, false));
}

std::string PxAccessLine(const PxAccessEntry &entry)
{
    // Network order puts the first octet at the lowest address, so reading bytes works on any
    // host.
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&entry.client);
    char client[16];
    std::snprintf(client, sizeof client, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    char status[8];
    // Anything outside 1..999 is written as 000, which keeps the field at three digits.
    std::snprintf(status, sizeof status, "%03d", entry.status > 0 && entry.status < 1000 ? entry.status : 0);
    return std::string(client) + " - - [" + PxFormatLogTime(entry.unixTime) + "] \"" + entry.request + "\" " + status +
           " " + (entry.bytes ? std::to_string(entry.bytes) : std::string("-")) + " " + entry.result + " " +
           std::to_string(entry.ms);
}
