// pxproxy's switches, as an argument vector of NUL-separated texts.
#include "fuzz_support.h"
#include "switches.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Even empty input yields one empty text, so the parser is never run here with an empty
    // argument list.
    std::vector<std::string> args = SplitAtNul(data, size);
    PxSwitches switches;
    std::vector<std::string> warnings;
    std::string error;
    int r = PxParseSwitches(args, &switches, &warnings, &error);
    FUZZ_CHECK(r == 0 || r == PX_EXIT_USAGE);
    if (r == 0) {
        FUZZ_CHECK(switches.port != 0);
        FUZZ_CHECK(switches.compression == 0 || switches.compression == 1);
        // After a successful parse, hostPid may be zero only while hasHost is false.
        FUZZ_CHECK(!switches.hasHost || switches.hostPid != 0);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
