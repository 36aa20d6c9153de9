// On POSIX a host gives the statistics buffer back with free(); in the
// sanitizer build a buffer from any other allocator aborts the test here.
#include <cstdlib>

#include "spine_support.h"

namespace test {

void ReleaseStatsBuffer(char *buffer) { std::free(buffer); }

}  // namespace test
