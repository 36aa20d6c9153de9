// The gzip link to and from a parent, through zlib, one member per answer.
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "web.h"

namespace {

z_stream *Stream(PxGzip *g) { return static_cast<z_stream *>(g->stream); }

bool Begin(PxGzip *g, bool deflating)
{
    PxGzipEnd(g);
    *g = PxGzip();
    z_stream *z = new z_stream();
    // 16 + 15: a gzip member with the largest window.
    int rc = deflating ? deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY)
                       : inflateInit2(z, 16 + 15);
    if (rc != Z_OK) {
        delete z;
        g->failed = true;
        return false;
    }
    g->stream = z;
    g->deflating = deflating;
    return true;
}

}  // namespace

bool PxGzipBeginInflate(PxGzip *gzip) { return Begin(gzip, false); }
bool PxGzipBeginDeflate(PxGzip *gzip) { return Begin(gzip, true); }

bool PxGzipStep(PxGzip *g, const char **bytes, size_t *size, bool finish, size_t maxOut, std::string *out)
{
    z_stream *z = Stream(g);
    if (!z || g->failed) return false;
    if (g->ended) {
        // Bytes after the member are no gzip.
        const bool clean = *size == 0;
        *size = 0;
        return clean;
    }
    const size_t start = out->size();
    char buffer[16384];
    while (out->size() - start < maxOut) {
        // zlib counts in uInt; the input goes in pieces it can take.
        const size_t piece = *size > 0x40000000 ? 0x40000000 : *size;
        z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(*bytes));
        z->avail_in = static_cast<uInt>(piece);
        const size_t room = std::min(sizeof buffer, maxOut - (out->size() - start));
        z->next_out = reinterpret_cast<Bytef *>(buffer);
        z->avail_out = static_cast<uInt>(room);
        // Each piece is flushed, so that a streamed answer keeps flowing.
        const int flush = finish && piece == *size ? Z_FINISH : Z_SYNC_FLUSH;
        const int rc = g->deflating ? deflate(z, flush) : inflate(z, Z_NO_FLUSH);
        const size_t used = piece - z->avail_in;
        *bytes += used;
        *size -= used;
        g->in += used;
        const size_t made = room - z->avail_out;
        out->append(buffer, made);
        g->out += made;
        if (rc == Z_STREAM_END) {
            g->ended = true;
            const bool clean = g->deflating || *size == 0;
            *size = 0;
            return clean;
        }
        if (rc == Z_BUF_ERROR) return true;  // no progress possible: wants input
        if (rc != Z_OK) {
            g->failed = true;
            return false;
        }
        if (*size == 0 && z->avail_out != 0) return true;
    }
    return true;
}

bool PxGzipFeed(PxGzip *g, const char *bytes, size_t size, bool finish, std::string *out)
{
    return PxGzipStep(g, &bytes, &size, finish, SIZE_MAX, out);
}

void PxGzipEnd(PxGzip *g)
{
    z_stream *z = Stream(g);
    if (!z) return;
    if (g->deflating) {
        deflateEnd(z);
    } else {
        inflateEnd(z);
    }
    delete z;
    g->stream = nullptr;
}
