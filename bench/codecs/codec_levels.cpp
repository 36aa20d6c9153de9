// Ratio and speed of every link coding at every level on the files of a
// folder, each file one answer, through the same codecs the proxy links.
// The last columns add the time to encode to the time the result takes on
// a link of 2 and 10 Mbit/s: the level worth using is the one where that
// sum is least.
//   pxproxy_codec_levels DIR [repeats]
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../pxproxy/web/codecs.h"

namespace {

// Runs one codec over the whole of `in`, step by step, with the output gathering in `out`. The
// encoder is told FINISH from the first step because all its input is already in hand; the decoder
// gets CONTINUE and has to find the end in the data itself. True only when the codec reports END.
bool Code(PxCodec *codec, const std::string &in, bool encoder, std::string *out)
{
    size_t at = 0;
    for (;;) {
        PxCodecStep s = codec->Step(in.data() + at, in.size() - at, encoder ? PxCodecEnd::FINISH : PxCodecEnd::CONTINUE,
                                    1 << 16, out);
        // A step may take only part of what it was offered, so the next one starts behind the
        // bytes already taken.
        at += s.taken;
        if (s.status == PxCodecStatus::END) return true;
        // Asking for input when none is left means a stream cut short; without this test the loop
        // would go round for ever. With bytes still left, NEED_INPUT just leads to another step.
        if (s.status == PxCodecStatus::BROKEN || (s.status == PxCodecStatus::NEED_INPUT && at == in.size()))
            return false;
    }
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pxproxy_codec_levels DIR [repeats]\n");
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<std::string> files;
    size_t total = 0;
    if (DIR *d = opendir(argv[1])) {
        while (dirent *e = readdir(d)) {
            // Leaves out "." and ".." as well as hidden files.
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            // The contents stay in memory, so that reading the disk is no part of any timing
            // below.
            files.push_back(ss.str());
            total += files.back().size();
        }
        closedir(d);
    }
    // A folder that could not be opened ends here too, since the list is then still empty.
    if (files.empty()) {
        std::fprintf(stderr, "no files in %s\n", argv[1]);
        return 2;
    }
    std::printf("%zu files, %zu B; best of %d runs\n\n", files.size(), total, repeats);
    std::printf(
        "| coding | level | bytes | ratio | encode MB/s | decode MB/s | encode + send, 2 Mbit/s | 10 Mbit/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (PxCoding coding : {PxCoding::GZIP, PxCoding::ZSTD, PxCoding::BROTLI}) {
        if (!PxCodingAvailable(coding)) {
            std::printf("| %s | not in this build | | | | | | |\n", PxCodingToken(coding));
            continue;
        }
        int low = 0, high = 0;
        PxCodingLevels(coding, &low, &high);
        for (int level = low; level <= high; ++level) {
            size_t packed = 0;
            // Seconds, far above a real pass, so that the first repeat replaces them.
            double enc = 1e9, dec = 1e9;
            for (int r = 0; r < repeats; ++r) {
                std::vector<std::string> outs(files.size());
                double t = Now();
                // Each file gets an encoder of its own, made inside the timed span, so the set-up
                // cost of a level counts as it would for a single answer.
                for (size_t i = 0; i < files.size(); ++i)
                    if (!Code(PxMakeEncoder(coding, level).get(), files[i], true, &outs[i])) return 1;
                enc = std::min(enc, Now() - t);
                // Started again for each repeat: the size is that of one pass, not the sum of them
                // all.
                packed = 0;
                for (const auto &o : outs) packed += o.size();
                t = Now();
                for (size_t i = 0; i < files.size(); ++i) {
                    std::string back;
                    if (!Code(PxMakeDecoder(coding).get(), outs[i], false, &back) || back != files[i]) {
                        std::fprintf(stderr, "%s %d: the round trip differs\n", PxCodingToken(coding), level);
                        return 1;
                    }
                }
                dec = std::min(dec, Now() - t);
            }
            // Both speeds are per unpacked byte, in units of 10^6. For the link columns, 1,000,000
            // packed bytes encoded in 0.5 s give 0.5 + 8e6 / 2e6 = 4.5 s at 2 Mbit/s and 0.5 + 0.8
            // = 1.3 s at 10.
            std::printf("| %s | %d | %zu | %.3f | %.1f | %.1f | %.3f s | %.3f s |\n", PxCodingToken(coding), level,
                        packed, double(packed) / double(total), total / enc / 1e6, total / dec / 1e6,
                        enc + packed * 8 / 2e6, enc + packed * 8 / 10e6);
        }
    }
    return 0;
}
