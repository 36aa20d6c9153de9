// The gzip link to and from a parent, through zlib, one member per answer.
#include <zlib.h>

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

bool PxGzipFeed(PxGzip *g, const char *bytes, size_t size, bool finish, std::string *out)
{
    z_stream *z = Stream(g);
    if (!z || g->failed) return false;
    if (g->ended) return size == 0;  // bytes after the member are no gzip
    g->in += size;
    char buffer[16384];
    // zlib counts in uInt; feed the input in pieces it can take.
    do {
        const size_t piece = size > 0x40000000 ? 0x40000000 : size;
        z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
        z->avail_in = static_cast<uInt>(piece);
        bytes += piece;
        size -= piece;
        // Each piece is flushed, so that a streamed answer keeps flowing.
        const int flush = !g->deflating ? Z_NO_FLUSH : finish && size == 0 ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            z->next_out = reinterpret_cast<Bytef *>(buffer);
            z->avail_out = sizeof buffer;
            const int rc = g->deflating ? deflate(z, flush) : inflate(z, Z_NO_FLUSH);
            const size_t made = sizeof buffer - z->avail_out;
            out->append(buffer, made);
            g->out += made;
            if (rc == Z_STREAM_END) {
                g->ended = true;
                // Anything after the member's end is not taken.
                return g->deflating || (z->avail_in == 0 && size == 0);
            }
            if (rc == Z_BUF_ERROR) break;  // no progress possible: wants input
            if (rc != Z_OK) {
                g->failed = true;
                return false;
            }
            if (z->avail_in == 0 && z->avail_out != 0) break;
        }
    } while (size > 0);
    return true;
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
