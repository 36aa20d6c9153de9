// The link's codings: round trips fed in pieces with a small output limit,
// a flushed prefix that decodes before the end, corrupt and truncated
// streams, a bomb that never holds more than a step's output, and the
// choice of coding from an Accept-Encoding value.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "../pxproxy/web/codecs.h"

namespace {

const PxCoding kCodings[] = {PxCoding::GZIP, PxCoding::ZSTD, PxCoding::BROTLI};

// Text that compresses as markup does, with a stretch of noise in it.
std::string Sample(size_t size)
{
    std::mt19937 rng(29);
    const char *words[] = {"<div class=\"", "main", "\">",  "</div>\n", "function ", "return ",  "color: #",
                           "margin: 0;",    "nav",  "item", " {\n",     "}\n",       "var x = ", ";\n"};
    std::string s;
    while (s.size() < size) {
        if (rng() % 50 == 0)
            for (int i = 0; i < 64; ++i) s += static_cast<char>(rng());
        s += words[rng() % (sizeof words / sizeof *words)];
    }
    s.resize(size);
    return s;
}

// Runs a codec over input in pieces of `piece` bytes with `end` after
// each piece (and FINISH, for an encoder, after the last), `limit` bytes of
// output per step. Fails the test on a step that writes more than limit.
PxCodecStatus Pump(PxCodec *codec, const std::string &input, size_t piece, PxCodecEnd end, size_t limit,
                   std::string *out, bool encoder = true)
{
    size_t at = 0;
    PxCodecStatus status = PxCodecStatus::NEED_INPUT;
    do {
        const size_t n = std::min(piece, input.size() - at);
        const bool last = at + n == input.size();
        const PxCodecEnd e = encoder && last ? PxCodecEnd::FINISH : end;
        size_t off = 0;
        for (;;) {
            const size_t before = out->size();
            const PxCodecStep step = codec->Step(input.data() + at + off, n - off, e, limit, out);
            EXPECT_LE(out->size() - before, limit);
            EXPECT_LE(step.taken, n - off);
            off += step.taken;
            status = step.status;
            if (status != PxCodecStatus::MORE_OUTPUT) break;
        }
        if (status == PxCodecStatus::END || status == PxCodecStatus::BROKEN) return status;
        EXPECT_EQ(off, n);
        at += n;
    } while (at < input.size());
    return status;
}

TEST(PxCodecs, RoundTripInPiecesAtEveryEndOfLevels)
{
    const std::string text = Sample(300000);
    for (PxCoding coding : kCodings) {
        if (!PxCodingAvailable(coding)) continue;
        int low = 0, high = 0;
        PxCodingLevels(coding, &low, &high);
        for (int level : {low, high}) {
            for (PxCodecEnd end : {PxCodecEnd::CONTINUE, PxCodecEnd::FLUSH}) {
                SCOPED_TRACE(std::string(PxCodingToken(coding)) + " level " + std::to_string(level) +
                             (end == PxCodecEnd::FLUSH ? " flush" : " continue"));
                auto enc = PxMakeEncoder(coding, level);
                ASSERT_TRUE(enc);
                std::string packed, back;
                ASSERT_EQ(Pump(enc.get(), text, 7919, end, 1000, &packed), PxCodecStatus::END);
                EXPECT_LT(packed.size(), text.size() / 2);
                auto dec = PxMakeDecoder(coding);
                ASSERT_TRUE(dec);
                ASSERT_EQ(Pump(dec.get(), packed, 333, PxCodecEnd::CONTINUE, 777, &back, false), PxCodecStatus::END);
                EXPECT_TRUE(back == text);
                // A stream is over at its end: nothing more is taken.
                const PxCodecStep after = dec->Step("x", 1, PxCodecEnd::CONTINUE, 10, &back);
                EXPECT_EQ(after.status, PxCodecStatus::END);
                EXPECT_EQ(after.taken, 0u);
            }
        }
    }
}

TEST(PxCodecs, AFlushedPrefixDecodesBeforeTheStreamEnds)
{
    // What a streamed answer needs: the child can pass on every byte the
    // parent flushed without waiting for the rest.
    const std::string text = Sample(50000);
    for (PxCoding coding : kCodings) {
        if (!PxCodingAvailable(coding)) continue;
        SCOPED_TRACE(PxCodingToken(coding));
        auto enc = PxMakeEncoder(coding, 6);
        std::string packed;
        PxCodecStep step;
        do {
            step = enc->Step(text.data(), text.size(), PxCodecEnd::FLUSH, 4096, &packed);
            ASSERT_NE(step.status, PxCodecStatus::BROKEN);
        } while (step.status == PxCodecStatus::MORE_OUTPUT && step.taken == 0);
        // The whole input goes in one call when the output has room.
        std::string rest(text.data() + step.taken, text.size() - step.taken);
        while (step.status == PxCodecStatus::MORE_OUTPUT) {
            step = enc->Step(rest.data(), rest.size(), PxCodecEnd::FLUSH, 4096, &packed);
            rest.erase(0, step.taken);
        }
        ASSERT_EQ(step.status, PxCodecStatus::NEED_INPUT);
        auto dec = PxMakeDecoder(coding);
        std::string back;
        EXPECT_EQ(Pump(dec.get(), packed, packed.size(), PxCodecEnd::CONTINUE, 1 << 20, &back, false),
                  PxCodecStatus::NEED_INPUT);
        EXPECT_TRUE(back == text);
    }
}

TEST(PxCodecs, CorruptAndTruncatedStreamsNeverEnd)
{
    const std::string text = Sample(20000);
    for (PxCoding coding : kCodings) {
        if (!PxCodingAvailable(coding)) continue;
        SCOPED_TRACE(PxCodingToken(coding));
        std::string packed, out;
        ASSERT_EQ(Pump(PxMakeEncoder(coding, 5).get(), text, text.size(), PxCodecEnd::CONTINUE, 1 << 20, &packed),
                  PxCodecStatus::END);
        // Cut short: the decoder waits for more, and gives what it has.
        EXPECT_EQ(Pump(PxMakeDecoder(coding).get(), packed.substr(0, packed.size() / 2), 1000, PxCodecEnd::CONTINUE,
                       4096, &out, false),
                  PxCodecStatus::NEED_INPUT);
        EXPECT_EQ(text.compare(0, out.size(), out), 0);
        // Damaged in the middle, or not the coding at all.
        std::string damaged = packed;
        for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 16; ++i)
            damaged[i] = static_cast<char>(~damaged[i]);
        for (const std::string &bad : {damaged, std::string(2000, '\x7f') + text}) {
            out.clear();
            auto dec = PxMakeDecoder(coding);
            EXPECT_EQ(Pump(dec.get(), bad, bad.size(), PxCodecEnd::CONTINUE, 4096, &out, false), PxCodecStatus::BROKEN);
            // Once failed, it stays failed and takes nothing.
            const PxCodecStep again = dec->Step(packed.data(), packed.size(), PxCodecEnd::CONTINUE, 4096, &out);
            EXPECT_EQ(again.status, PxCodecStatus::BROKEN);
            EXPECT_EQ(again.taken, 0u);
        }
    }
}

TEST(PxCodecs, ABombNeverHoldsMoreThanOneStep)
{
    // 256 MiB of zeros packs into half a MiB at most; decoded with a
    // 16 KiB limit, each step hands over at most 16 KiB, whatever the ratio.
    const size_t total = size_t(256) << 20;
    const std::string zeros(1 << 20, '\0');
    for (PxCoding coding : kCodings) {
        if (!PxCodingAvailable(coding)) continue;
        SCOPED_TRACE(PxCodingToken(coding));
        // gzip needs its best level for a ratio near its limit of about 1000.
        auto enc = PxMakeEncoder(coding, coding == PxCoding::GZIP ? 9 : 5);
        std::string bomb;
        for (size_t fed = 0; fed < total; fed += zeros.size()) {
            const PxCodecEnd end = fed + zeros.size() == total ? PxCodecEnd::FINISH : PxCodecEnd::CONTINUE;
            size_t off = 0;
            PxCodecStep step;
            do {
                step = enc->Step(zeros.data() + off, zeros.size() - off, end, 1 << 20, &bomb);
                off += step.taken;
            } while (step.status == PxCodecStatus::MORE_OUTPUT);
            ASSERT_NE(step.status, PxCodecStatus::BROKEN);
        }
        ASSERT_LT(bomb.size(), total / 500);  // ratio over 500
        auto dec = PxMakeDecoder(coding);
        size_t decoded = 0, at = 0, steps = 0;
        std::string out;
        PxCodecStep step{PxCodecStatus::NEED_INPUT, 0};
        while (step.status == PxCodecStatus::NEED_INPUT || step.status == PxCodecStatus::MORE_OUTPUT) {
            out.clear();
            step = dec->Step(bomb.data() + at, bomb.size() - at, PxCodecEnd::CONTINUE, 16384, &out);
            ASSERT_LE(out.size(), 16384u);
            ASSERT_LT(out.capacity(), 65536u);  // the string never grew beyond the step
            at += step.taken;
            decoded += out.size();
            if (step.status == PxCodecStatus::NEED_INPUT && at == bomb.size()) break;
            ++steps;
        }
        EXPECT_EQ(step.status, PxCodecStatus::END);
        EXPECT_EQ(decoded, total);
        EXPECT_GE(steps, total / 16384);
    }
}

TEST(PxCodecs, ChoosesTheFirstPreferredCodingTheRequestAccepts)
{
    struct Case {
        const char *accept;
        std::vector<PxCoding> accepted;  // what the value allows, in no order
    };
    const Case cases[] = {
        {"", {}},
        {"identity", {}},
        {"gzip", {PxCoding::GZIP}},
        {"gzip, deflate, br, zstd", {PxCoding::GZIP, PxCoding::BROTLI, PxCoding::ZSTD}},
        {"GZIP;q=0.5 , Br;Q=1.0", {PxCoding::GZIP, PxCoding::BROTLI}},
        {"zstd;q=0, gzip", {PxCoding::GZIP}},
        {"zstd;q=0.000, br;q=0.001", {PxCoding::BROTLI}},
        {"*", {PxCoding::GZIP, PxCoding::BROTLI, PxCoding::ZSTD}},
        {"br;q=0, *;q=0.1", {PxCoding::GZIP, PxCoding::ZSTD}},
        {"*;q=0", {}},
        {"gzip, *;q=0", {PxCoding::GZIP}},
        {"gzip;q=2, zstd;q=bad, br;q=0.5x", {}},  // malformed q-values count as refusals
        {" , ,gzip,", {PxCoding::GZIP}},
        {"x-gzip, compress", {}},
    };
    const std::vector<std::vector<PxCoding>> preferences = {
        PxLinkPreference(), {PxCoding::BROTLI, PxCoding::GZIP, PxCoding::ZSTD}, {PxCoding::GZIP}};
    for (const Case &c : cases) {
        for (const auto &preference : preferences) {
            SCOPED_TRACE(std::string("Accept-Encoding: ") + c.accept);
            PxCoding expected = PxCoding::IDENTITY;
            for (PxCoding p : preference) {
                bool ok = PxCodingAvailable(p);
                ok = ok && std::find(c.accepted.begin(), c.accepted.end(), p) != c.accepted.end();
                if (ok) {
                    expected = p;
                    break;
                }
            }
            EXPECT_EQ(PxChooseCoding(c.accept, preference), expected);
        }
    }
    // The child's own advertisement chooses the best this build has.
    const PxCoding best = PxChooseCoding(PxLinkAcceptEncoding(), PxLinkPreference());
    EXPECT_EQ(best, PxCodingAvailable(PxCoding::BROTLI) ? PxCoding::BROTLI
                    : PxCodingAvailable(PxCoding::ZSTD) ? PxCoding::ZSTD
                                                        : PxCoding::GZIP);
}

}  // namespace
