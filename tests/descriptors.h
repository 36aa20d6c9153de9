// The number of descriptors the test process holds, to show that a failed
// exchange leaves none behind. -1 where the system offers no such count.
#pragma once

#include <filesystem>

namespace test {

inline int OpenDescriptors()
{
#ifdef _WIN32
    return -1;
#else
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
#endif
}

}  // namespace test
