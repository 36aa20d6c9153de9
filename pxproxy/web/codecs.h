// Content codings for the link between a child and its parent: gzip
// always, zstd and brotli when the build found their libraries. One
// interface for every coding and both directions, with the output of each
// step bounded by the caller, so that a small body that decodes to
// gigabytes (a bomb) never holds more than one step's output in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

enum class PxCoding { IDENTITY, GZIP, ZSTD, BROTLI };

// The token of an HTTP content coding ("gzip", "zstd", "br", "identity").
const char *PxCodingToken(PxCoding coding);
// The coding a token names, case-insensitively; false for anything else.
bool PxCodingFromToken(const std::string &token, PxCoding *coding);
// Whether this build can encode and decode it (IDENTITY and GZIP always).
bool PxCodingAvailable(PxCoding coding);
// The levels a coding takes: gzip 1..9, zstd 1..19, brotli 0..11.
void PxCodingLevels(PxCoding coding, int *lowest, int *highest);

// What an encoder does at the end of the input of one step.
enum class PxCodecEnd {
    CONTINUE,  // keep it for better compression
    FLUSH,     // make everything so far decodable (a streamed answer keeps flowing)
    FINISH,    // end the stream; no input may follow
};

enum class PxCodecStatus {
    NEED_INPUT,   // all input taken and all output given: feed more
    MORE_OUTPUT,  // the step's output limit was reached: call again (with the input not taken)
    END,          // the stream ended (a decoder's input after it is not taken)
    BROKEN,       // corrupt input, or a use after END or BROKEN
};

struct PxCodecStep {
    PxCodecStatus status;
    size_t taken;  // input bytes consumed
};

class PxCodec {
public:
    virtual ~PxCodec() = default;
    // Takes what it can of in[0..size), appends at most limit bytes (limit
    // > 0) to *out. An encoder's end applies once all the input is taken:
    // FLUSH and FINISH report NEED_INPUT (FLUSH) or END (FINISH) only when
    // their output has all been given.
    virtual PxCodecStep Step(const char *in, size_t size, PxCodecEnd end, size_t limit, std::string *out) = 0;
};

// Null when the coding is not available (or IDENTITY), or the library
// could not set up a stream. level is clamped to the coding's range.
std::unique_ptr<PxCodec> PxMakeEncoder(PxCoding coding, int level);
std::unique_ptr<PxCodec> PxMakeDecoder(PxCoding coding);

// The codings a child advertises to its parent, best first, as an
// Accept-Encoding value ("br, zstd, gzip" in a full build).
std::string PxLinkAcceptEncoding();

// The coding a parent uses for a text answer to a request with this
// Accept-Encoding: the first of preference that the request accepts (a
// q-value above 0, by name or by "*") and this build has; IDENTITY when
// none. A coding refused with q=0 is never chosen, even through "*".
PxCoding PxChooseCoding(const std::string &acceptEncoding, const std::vector<PxCoding> &preference);
// The parent's preference for the link, best first.
const std::vector<PxCoding> &PxLinkPreference();

// The codings one pxproxy uses on its link, best first, each at its level:
// what a child advertises to its parent and what a parent compresses with.
struct PxLinkCoding {
    PxCoding coding;
    int level;
};
// This build's codings at the levels that did best on a 2 Mbit/s link.
std::vector<PxLinkCoding> PxDefaultLinkCodings();
// "zstd:10,br:8,gzip" (a coding without a level takes its default), for
// measuring others: false with *error when an item is not a coding of this
// build or its level is out of range.
bool PxParseLinkCodings(const std::string &text, std::vector<PxLinkCoding> *out, std::string *error);
