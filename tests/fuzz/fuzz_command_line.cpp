// The command line the library builds for the proxy, and the splitter the
// POSIX backend starts it with. The first byte chooses: split arbitrary
// text; or quote the NUL-separated texts that follow as the builder does,
// split the line and get exactly those texts back.
#include <cstring>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "proxy/launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const bool roundTrip = data[0] & 1;
    ++data;
    --size;
    if (!roundTrip) {
        std::string text(reinterpret_cast<const char *>(data), size);
        for (const std::string &arg : OsSplitCommandLine(text.c_str())) FUZZ_CHECK(arg.size() <= text.size());
        return 0;
    }
    // Texts between switches, as the builder writes them, with the line's
    // leading and trailing blanks.
    std::vector<std::string> texts = SplitAtNul(data, size);
    std::vector<char> line(2 * size + 8 * texts.size() + 32);
    size_t length = 0;
    auto put = [&](const char *piece) {
        std::memcpy(line.data() + length, piece, std::strlen(piece) + 1);
        length += std::strlen(piece);
    };
    std::vector<std::string> want = {"-p1"};
    put(" -p1");
    for (const std::string &text : texts) {
        put(" -u");
        size_t before = length;
        AppendQuotedText(line.data(), line.size(), &length, text.c_str());
        FUZZ_CHECK(length > before);  // the buffer has room for every quoted text
        want.push_back("-u" + text);
    }
    put(" -Z  -H1");
    want.push_back("-Z");
    want.push_back("-H1");
    FUZZ_CHECK(OsSplitCommandLine(line.data()) == want);
    return 0;
}
