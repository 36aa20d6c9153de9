// gzip through zlib; zstd and brotli through their libraries when the build
// found them (PXPROXY_HAVE_ZSTD, PXPROXY_HAVE_BROTLI). Every step writes
// straight into the caller's string, at most limit bytes.
#include "codecs.h"

#include <zlib.h>

#include <climits>

#ifdef PXPROXY_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef PXPROXY_HAVE_BROTLI
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

namespace {

// The largest window a zstd decoder accepts (8 MiB): what the encoder uses
// up to level 19, and a bound on what a hostile frame can make us allocate.
constexpr int kZstdWindowLogMax = 23;

// Room for one step's output at the end of *out; Done() gives back what was
// not written.
struct OutRoom {
    std::string *out;
    size_t start;
    size_t cap;
    // Grows the string by cap bytes behind what it already holds, so a step appends to earlier
    // output. cap stops at UINT_MAX because zlib counts its room in uInt.
    OutRoom(std::string *o, size_t limit) : out(o), start(o->size()), cap(limit > UINT_MAX ? UINT_MAX : limit)
    {
        out->resize(start + cap);
    }
    // The pointer holds only until the string is resized, so Done() has to wait until the codec
    // has stopped writing.
    char *data() { return &(*out)[start]; }
    // Without this call the unused zero bytes from the constructor would stay in the string as if
    // they were output.
    void Done(size_t made) { out->resize(start + made); }
};

// Serves both directions, chosen once by encoding_. Step runs zlib until the stream ends or
// breaks, the room is full or the input is used up, and reports which, along with the bytes it
// took. The caller passes the untaken rest again.
class ZlibCodec : public PxCodec {
public:
    ZlibCodec(bool encoding, int level) : encoding_(encoding)
    {
        // 16 + 15: a gzip member with the largest window.
        ok_ = (encoding ? deflateInit2(&z_, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY)
                        : inflateInit2(&z_, 16 + 15)) == Z_OK;
    }
    ~ZlibCodec() override
    {
        // After a failed init there is no zlib state to release.
        if (!ok_) return;
        if (encoding_) deflateEnd(&z_);
        else inflateEnd(&z_);
    }
    bool ok() const { return ok_; }

    PxCodecStep Step(const char *in, size_t size, PxCodecEnd end, size_t limit, std::string *out) override
    {
        // END and BROKEN are final: later calls repeat them, take nothing and leave the output
        // alone. MORE_OUTPUT is never stored in state_, so the next call carries on.
        if (state_ != PxCodecStatus::NEED_INPUT) return {state_, 0};
        OutRoom room(out, limit);
        z_.next_out = reinterpret_cast<Bytef *>(room.data());
        z_.avail_out = static_cast<uInt>(room.cap);
        size_t taken = 0;
        PxCodecStatus status;
        for (;;) {
            // zlib counts in uInt: the input goes in pieces it can take.
            const size_t rest = size - taken;
            const uInt piece = rest > (1u << 30) ? (1u << 30) : static_cast<uInt>(rest);
            z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in + taken));
            z_.avail_in = piece;
            // Only the last piece may carry the flush or finish. With 2.5 GiB of input the pieces
            // are 1, 1 and 0.5 GiB, and finishing on the first would end the stream too early.
            const bool last = piece == rest;
            const int flush = !encoding_ || !last || end == PxCodecEnd::CONTINUE ? Z_NO_FLUSH
                              : end == PxCodecEnd::FLUSH                         ? Z_SYNC_FLUSH
                                                                                 : Z_FINISH;
            const int rc = encoding_ ? deflate(&z_, flush) : inflate(&z_, Z_NO_FLUSH);
            taken += piece - z_.avail_in;
            // Bytes behind the end of the gzip member are not counted in taken, so the caller can
            // see where it stopped.
            if (rc == Z_STREAM_END) {
                status = state_ = PxCodecStatus::END;
                break;
            }
            // Z_BUF_ERROR only says that no progress was possible, for want of input or room; the
            // tests below find out which.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                status = state_ = PxCodecStatus::BROKEN;
                break;
            }
            // Tested before the input, because zlib may still hold output when the room is full
            // even though it has taken every byte.
            if (z_.avail_out == 0) {
                status = PxCodecStatus::MORE_OUTPUT;
                break;
            }
            if (taken == size) {
                status = PxCodecStatus::NEED_INPUT;
                break;
            }
        }
        room.Done(room.cap - z_.avail_out);
        return {status, taken};
    }

private:
    // Zeroed, as zlib reads the allocator fields at init, where null picks its own allocator, and
    // inflateInit2 looks at the input fields as well.
    z_stream z_{};
    bool encoding_;
    bool ok_ = false;
    PxCodecStatus state_ = PxCodecStatus::NEED_INPUT;
};

#ifdef PXPROXY_HAVE_ZSTD
// Follows the same Step contract as ZlibCodec, with one zstd frame as the stream. c_ is null when
// creation or setup failed, and ok() reports that.
class ZstdEncoder : public PxCodec {
public:
    explicit ZstdEncoder(int level) : c_(ZSTD_createCCtx())
    {
        // The frame carries a checksum: a damaged body fails instead of
        // reaching the browser altered.
        if (c_ && (ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level)) ||
                   ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1)))) {
            // A context that refused a setting is dropped, so ok() turns false and Make returns
            // null instead of a codec with other settings.
            ZSTD_freeCCtx(c_);
            c_ = nullptr;
        }
    }
    ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }
    bool ok() const { return c_ != nullptr; }

    PxCodecStep Step(const char *in, size_t size, PxCodecEnd end, size_t limit, std::string *out) override
    {
        if (state_ != PxCodecStatus::NEED_INPUT) return {state_, 0};
        OutRoom room(out, limit);
        ZSTD_outBuffer o{room.data(), room.cap, 0};
        ZSTD_inBuffer i{in, size, 0};
        const ZSTD_EndDirective mode = end == PxCodecEnd::CONTINUE ? ZSTD_e_continue
                                       : end == PxCodecEnd::FLUSH  ? ZSTD_e_flush
                                                                   : ZSTD_e_end;
        PxCodecStatus status;
        for (;;) {
            // For a flush or an end, left is what zstd still has to write out, and 0 means that it
            // is complete.
            const size_t left = ZSTD_compressStream2(c_, &o, &i, mode);
            if (ZSTD_isError(left)) {
                status = state_ = PxCodecStatus::BROKEN;
                break;
            }
            // When continuing, taking all input is enough, since zstd may keep data back to
            // compress it better. A flush or an end also needs left to be 0.
            const bool drained = i.pos == i.size && (mode == ZSTD_e_continue || left == 0);
            // Comes before the test for a full room: a frame that ends exactly at the last free
            // byte is END, not MORE_OUTPUT.
            if (drained && mode == ZSTD_e_end) {
                status = state_ = PxCodecStatus::END;
                break;
            }
            if (o.pos == o.size) {
                status = PxCodecStatus::MORE_OUTPUT;
                break;
            }
            if (drained) {
                status = PxCodecStatus::NEED_INPUT;
                break;
            }
        }
        room.Done(o.pos);
        return {status, i.pos};
    }

private:
    ZSTD_CCtx *c_;
    PxCodecStatus state_ = PxCodecStatus::NEED_INPUT;
};

// Decodes a single frame. The end argument is ignored, so a truncated body shows only as
// NEED_INPUT with END never reached; the caller has to notice that.
class ZstdDecoder : public PxCodec {
public:
    ZstdDecoder() : d_(ZSTD_createDCtx())
    {
        // If the window limit cannot be set the decoder is given up, rather than run with the
        // library's own limit.
        if (d_ && ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
            ZSTD_freeDCtx(d_);
            d_ = nullptr;
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }
    bool ok() const { return d_ != nullptr; }

    PxCodecStep Step(const char *in, size_t size, PxCodecEnd, size_t limit, std::string *out) override
    {
        if (state_ != PxCodecStatus::NEED_INPUT) return {state_, 0};
        OutRoom room(out, limit);
        ZSTD_outBuffer o{room.data(), room.cap, 0};
        ZSTD_inBuffer i{in, size, 0};
        PxCodecStatus status;
        for (;;) {
            const size_t hint = ZSTD_decompressStream(d_, &o, &i);
            if (ZSTD_isError(hint)) {
                status = state_ = PxCodecStatus::BROKEN;
                break;
            }
            // Any other non-error value is only a hint at how much input to pass next, and the
            // loop does not use it.
            if (hint == 0) {  // the frame is decoded and all of it given
                status = state_ = PxCodecStatus::END;
                break;
            }
            // A full room comes first here too, as decoded bytes may still wait inside the decoder
            // after the input has run out.
            if (o.pos == o.size) {
                status = PxCodecStatus::MORE_OUTPUT;
                break;
            }
            if (i.pos == i.size) {
                status = PxCodecStatus::NEED_INPUT;
                break;
            }
        }
        room.Done(o.pos);
        return {status, i.pos};
    }

private:
    ZSTD_DCtx *d_;
    PxCodecStatus state_ = PxCodecStatus::NEED_INPUT;
};
#endif

#ifdef PXPROXY_HAVE_BROTLI
// Brotli wants a flush or finish repeated with the same operation until it is through. After
// MORE_OUTPUT the caller should therefore come back with the same end and just the input not yet
// taken.
class BrotliEncoder : public PxCodec {
public:
    explicit BrotliEncoder(int level) : s_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr))
    {
        if (s_ && !BrotliEncoderSetParameter(s_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(level))) {
            BrotliEncoderDestroyInstance(s_);
            s_ = nullptr;
        }
    }
    ~BrotliEncoder() override
    {
        if (s_) BrotliEncoderDestroyInstance(s_);
    }
    bool ok() const { return s_ != nullptr; }

    PxCodecStep Step(const char *in, size_t size, PxCodecEnd end, size_t limit, std::string *out) override
    {
        if (state_ != PxCodecStatus::NEED_INPUT) return {state_, 0};
        OutRoom room(out, limit);
        size_t availIn = size, availOut = room.cap;
        const uint8_t *nextIn = reinterpret_cast<const uint8_t *>(in);
        uint8_t *nextOut = reinterpret_cast<uint8_t *>(room.data());
        const BrotliEncoderOperation op = end == PxCodecEnd::CONTINUE ? BROTLI_OPERATION_PROCESS
                                          : end == PxCodecEnd::FLUSH  ? BROTLI_OPERATION_FLUSH
                                                                      : BROTLI_OPERATION_FINISH;
        PxCodecStatus status;
        for (;;) {
            // The call moves both pointers and lowers both counts itself, so the loop can simply
            // repeat it; Step works out its results from the counts that remain.
            if (!BrotliEncoderCompressStream(s_, op, &availIn, &nextIn, &availOut, &nextOut, nullptr)) {
                status = state_ = PxCodecStatus::BROKEN;
                break;
            }
            // Used-up input does not prove the stream complete; only the encoder knows whether its
            // last bytes are out.
            if (op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(s_)) {
                status = state_ = PxCodecStatus::END;
                break;
            }
            if (availOut == 0) {
                status = PxCodecStatus::MORE_OUTPUT;
                break;
            }
            // A finish is left out because it may end only through END above; with input gone and
            // room left it goes round again.
            if (availIn == 0 && !BrotliEncoderHasMoreOutput(s_) && op != BROTLI_OPERATION_FINISH) {
                status = PxCodecStatus::NEED_INPUT;
                break;
            }
        }
        room.Done(room.cap - availOut);
        return {status, size - availIn};
    }

private:
    BrotliEncoderState *s_;
    PxCodecStatus state_ = PxCodecStatus::NEED_INPUT;
};

// Needs no loop: one call decodes until the stream ends or fails, or until input or room runs out,
// and its result maps directly to a status. The end argument is ignored, as in ZstdDecoder.
class BrotliDecoder : public PxCodec {
public:
    BrotliDecoder() : s_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliDecoder() override
    {
        if (s_) BrotliDecoderDestroyInstance(s_);
    }
    bool ok() const { return s_ != nullptr; }

    PxCodecStep Step(const char *in, size_t size, PxCodecEnd, size_t limit, std::string *out) override
    {
        if (state_ != PxCodecStatus::NEED_INPUT) return {state_, 0};
        OutRoom room(out, limit);
        size_t availIn = size, availOut = room.cap;
        const uint8_t *nextIn = reinterpret_cast<const uint8_t *>(in);
        uint8_t *nextOut = reinterpret_cast<uint8_t *>(room.data());
        PxCodecStatus status;
        switch (BrotliDecoderDecompressStream(s_, &availIn, &nextIn, &availOut, &nextOut, nullptr)) {
        case BROTLI_DECODER_RESULT_SUCCESS: status = state_ = PxCodecStatus::END; break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: status = PxCodecStatus::NEED_INPUT; break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: status = PxCodecStatus::MORE_OUTPUT; break;
        default: status = state_ = PxCodecStatus::BROKEN; break;
        }
        room.Done(room.cap - availOut);
        return {status, size - availIn};
    }

private:
    BrotliDecoderState *s_;
    PxCodecStatus state_ = PxCodecStatus::NEED_INPUT;
};
#endif

// Builds the codec as its concrete type, since ok() is asked of T, and hands it on as a PxCodec.
// One that failed its setup is destroyed here and the caller gets null.
template <typename T, typename... Args>
std::unique_ptr<PxCodec> Make(Args... args)
{
    std::unique_ptr<T> codec(new T(args...));
    if (!codec->ok()) return nullptr;
    return codec;
}

// Folds only a, so b has to be lower case already, as the coding tokens are.
bool EqualsIgnoringCase(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    // Both must end together: "gz" against "gzip" stops at 2 with b unfinished, so it is no match.
    return i == a.size() && !b[i];
}

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    // A blank string has to be caught, because substr would throw on a start of npos.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A q-value (RFC 9110: "0" to "1" with up to three decimals) above zero;
// false for zero and for anything malformed.
bool QAboveZero(const std::string &q)
{
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
    // Five characters are the most, as in "0.125"; "0.1234" is refused.
    if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return false;
    bool nonzero = q[0] == '1';
    for (size_t i = 2; i < q.size(); ++i) {
        if (q[i] < '0' || q[i] > '9') return false;
        // After a leading 1 only zeros may follow: "1.000" passes and "1.5" does not.
        if (q[0] == '1' && q[i] != '0') return false;
        nonzero = nonzero || q[i] != '0';
    }
    return nonzero;
}

}  // namespace

const char *PxCodingToken(PxCoding coding)
{
    switch (coding) {
    case PxCoding::GZIP: return "gzip";
    case PxCoding::ZSTD: return "zstd";
    case PxCoding::BROTLI: return "br";
    default: return "identity";
    }
}

// Knows the tokens of codings this build lacks as well, so callers ask PxCodingAvailable
// separately. *coding is left alone when nothing matches.
bool PxCodingFromToken(const std::string &token, PxCoding *coding)
{
    for (PxCoding c : {PxCoding::IDENTITY, PxCoding::GZIP, PxCoding::ZSTD, PxCoding::BROTLI})
        if (EqualsIgnoringCase(token, PxCodingToken(c))) {
            *coding = c;
            return true;
        }
    return false;
}

bool PxCodingAvailable(PxCoding coding)
{
    switch (coding) {
#ifdef PXPROXY_HAVE_ZSTD
    case PxCoding::ZSTD: return true;
#endif
#ifdef PXPROXY_HAVE_BROTLI
    case PxCoding::BROTLI: return true;
#endif
    case PxCoding::IDENTITY:
    case PxCoding::GZIP: return true;
    default: return false;
    }
}

void PxCodingLevels(PxCoding coding, int *lowest, int *highest)
{
    switch (coding) {
    case PxCoding::GZIP: *lowest = 1, *highest = 9; break;
    // Levels above 19 use windows larger than kZstdWindowLogMax allows, which ZstdDecoder would
    // refuse.
    case PxCoding::ZSTD: *lowest = 1, *highest = 19; break;
    case PxCoding::BROTLI: *lowest = 0, *highest = 11; break;
    default: *lowest = *highest = 0; break;
    }
}

// A level out of range is moved to the nearer end, so zstd at 50 runs at 19. Null means that the
// coding is IDENTITY or not in this build, or that its library failed to set up.
std::unique_ptr<PxCodec> PxMakeEncoder(PxCoding coding, int level)
{
    int low = 0, high = 0;
    PxCodingLevels(coding, &low, &high);
    level = level < low ? low : level > high ? high : level;
    switch (coding) {
    case PxCoding::GZIP: return Make<ZlibCodec>(true, level);
#ifdef PXPROXY_HAVE_ZSTD
    case PxCoding::ZSTD: return Make<ZstdEncoder>(level);
#endif
#ifdef PXPROXY_HAVE_BROTLI
    case PxCoding::BROTLI: return Make<BrotliEncoder>(level);
#endif
    default: return nullptr;
    }
}

std::unique_ptr<PxCodec> PxMakeDecoder(PxCoding coding)
{
    switch (coding) {
    // The level is ignored when decoding.
    case PxCoding::GZIP: return Make<ZlibCodec>(false, 0);
#ifdef PXPROXY_HAVE_ZSTD
    case PxCoding::ZSTD: return Make<ZstdDecoder>();
#endif
#ifdef PXPROXY_HAVE_BROTLI
    case PxCoding::BROTLI: return Make<BrotliDecoder>();
#endif
    default: return nullptr;
    }
}

// The one order that both the offered Accept-Encoding and the default link codings follow. The
// list is built on first use and lives until exit, so the reference stays valid.
const std::vector<PxCoding> &PxLinkPreference()
{
    // Measured with bench/accel on its page sets at 2 and 10 Mbit/s: brotli
    // at 8 loads fastest and sends the least short of the slow top levels;
    // zstd at 10 is level with gzip at 6 there.
    static const std::vector<PxCoding> preference = {PxCoding::BROTLI, PxCoding::ZSTD, PxCoding::GZIP};
    return preference;
}

// Gives "br, zstd, gzip" with both optional libraries and "gzip" with neither; it is never empty,
// as gzip is always available.
std::string PxLinkAcceptEncoding()
{
    std::string value;
    for (PxCoding c : PxLinkPreference()) {
        if (!PxCodingAvailable(c)) continue;
        if (!value.empty()) value += ", ";
        value += PxCodingToken(c);
    }
    return value;
}

// The order of preference decides, and a q-value counts only as zero or not: for "gzip;q=0.9,
// br;q=0.1" the answer is BROTLI if it is built in and preferred to gzip. An empty header, or one
// that accepts nothing on the list, gives IDENTITY.
PxCoding PxChooseCoding(const std::string &acceptEncoding, const std::vector<PxCoding> &preference)
{
    // For each coding: 1 accepted, 0 refused, -1 not named; the same for "*".
    int named[4] = {-1, -1, -1, -1};
    int star = -1;
    size_t pos = 0;
    // The last element sets pos to size + 1, which ends the loop; an empty header or a trailing
    // comma yields an empty token, skipped below.
    while (pos <= acceptEncoding.size()) {
        size_t comma = acceptEncoding.find(',', pos);
        if (comma == std::string::npos) comma = acceptEncoding.size();
        const std::string element = acceptEncoding.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t semi = element.find(';');
        const std::string token = Trim(element.substr(0, semi));
        if (token.empty()) continue;
        bool accepted = true;
        if (semi != std::string::npos) {
            const std::string param = Trim(element.substr(semi + 1));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                accepted = QAboveZero(Trim(param.substr(2)));
        }
        PxCoding coding;
        if (token == "*") star = accepted;
        else if (PxCodingFromToken(token, &coding)) named[static_cast<int>(coding)] = accepted;
    }
    for (PxCoding c : preference) {
        if (!PxCodingAvailable(c) || c == PxCoding::IDENTITY) continue;
        const int n = named[static_cast<int>(c)];
        // A coding's own entry outweighs "*": with "gzip;q=0, *" gzip stays refused while an
        // unnamed coding is accepted.
        if (n == 1 || (n == -1 && star == 1)) return c;
    }
    return PxCoding::IDENTITY;
}

std::vector<PxLinkCoding> PxDefaultLinkCodings()
{
    // From bench/accel: the page loads over 2 and 10 Mbit/s were fastest at
    // these levels; the top ones save a few percent of bytes but encode at
    // a tenth of the speed, which costs more than it saves.
    std::vector<PxLinkCoding> codings;
    for (PxCoding c : PxLinkPreference()) {
        if (!PxCodingAvailable(c)) continue;
        codings.push_back(PxLinkCoding{c, c == PxCoding::ZSTD ? 10 : c == PxCoding::BROTLI ? 8 : 6});
    }
    return codings;
}

// Reads a list such as "zstd:3, gzip", which gives zstd at 3 and gzip at its default of 6. The
// order and any repeats are kept, and *out is written only on success.
bool PxParseLinkCodings(const std::string &text, std::vector<PxLinkCoding> *out, std::string *error)
{
    const std::vector<PxLinkCoding> defaults = PxDefaultLinkCodings();
    std::vector<PxLinkCoding> codings;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = Trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        PxCoding coding;
        if (!PxCodingFromToken(Trim(item.substr(0, colon)), &coding) || coding == PxCoding::IDENTITY ||
            !PxCodingAvailable(coding)) {
            *error = "\"" + item + "\" is not a coding of this build";
            return false;
        }
        int level = 0;
        // A coding absent from PxLinkPreference would find no default and keep level 0, so a new
        // coding has to be added there too.
        for (const PxLinkCoding &d : defaults)
            if (d.coding == coding) level = d.level;
        if (colon != std::string::npos) {
            const std::string digits = Trim(item.substr(colon + 1));
            int low = 0, high = 0;
            PxCodingLevels(coding, &low, &high);
            // The length and digit tests run before std::stoi, which would throw on an empty,
            // non-numeric or huge text. They also rule out a sign.
            if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(digits) < low || std::stoi(digits) > high) {
                *error = "\"" + item + "\" has no level of that coding";
                return false;
            }
            level = std::stoi(digits);
        }
        codings.push_back(PxLinkCoding{coding, level});
    }
    // Reached for an empty text and for one of only commas and blanks.
    if (codings.empty()) {
        *error = "no coding named";
        return false;
    }
    *out = codings;
    return true;
}
