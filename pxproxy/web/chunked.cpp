// Chunked bodies, read as they come: the decoder stops exactly where the
// body ends, so that a persistent connection finds the next message there.
#include "web.h"

namespace {

// A size line or a trailer line longer than this is no body of ours.
const size_t LINE_LIMIT = 4096;
// Sixteen hex digits would overflow the count.
const size_t SIZE_DIGITS_LIMIT = 15;

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "1a3;name=value": the size before any extension.
bool ParseSizeLine(const std::string &line, uint64_t *size)
{
    size_t i = 0;
    uint64_t n = 0;
    while (i < line.size() && HexValue(line[i]) >= 0) {
        if (i == SIZE_DIGITS_LIMIT) return false;
        n = n * 16 + static_cast<uint64_t>(HexValue(line[i]));
        ++i;
    }
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return false;
    *size = n;
    return true;
}

}  // namespace

size_t PxChunkedDecode(PxChunkedDecoder *d, const char *bytes, size_t size, std::string *data)
{
    size_t at = 0;
    while (at < size && d->state != PX_CHUNK_DONE && d->state != PX_CHUNK_BAD) {
        if (d->state == PX_CHUNK_DATA) {
            size_t take = size - at;
            if (take > d->left) take = static_cast<size_t>(d->left);
            if (data) data->append(bytes + at, take);
            at += take;
            d->left -= take;
            if (d->left == 0) d->state = PX_CHUNK_DATA_END;
            continue;
        }
        const char c = bytes[at++];
        if (c != '\n') {
            if (d->line.size() >= LINE_LIMIT) d->state = PX_CHUNK_BAD;
            d->line += c;
            continue;
        }
        // A line is complete; a lone LF is taken as a line end too.
        if (!d->line.empty() && d->line.back() == '\r') d->line.pop_back();
        std::string line;
        line.swap(d->line);
        switch (d->state) {
        case PX_CHUNK_SIZE: {
            uint64_t n = 0;
            if (!ParseSizeLine(line, &n)) {
                d->state = PX_CHUNK_BAD;
            } else if (n == 0) {
                d->state = PX_CHUNK_TRAILER;
            } else {
                d->left = n;
                d->state = PX_CHUNK_DATA;
            }
            break;
        }
        case PX_CHUNK_DATA_END: d->state = line.empty() ? PX_CHUNK_SIZE : PX_CHUNK_BAD; break;
        case PX_CHUNK_TRAILER:
            if (line.empty()) d->state = PX_CHUNK_DONE;
            break;
        default: break;
        }
    }
    return at;
}

void PxChunkedAppend(std::string *out, const char *bytes, size_t size)
{
    if (size == 0) return;  // a chunk of 0 would end the body
    static const char digits[] = "0123456789abcdef";
    char hex[20];
    int n = 0;
    for (size_t v = size; v != 0; v >>= 4) hex[n++] = digits[v & 15];
    while (n > 0) *out += hex[--n];
    *out += "\r\n";
    out->append(bytes, size);
    *out += "\r\n";
}

const char *PxChunkedEnd() { return "0\r\n\r\n"; }
