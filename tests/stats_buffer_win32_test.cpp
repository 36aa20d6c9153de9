// On Windows a host gives the statistics buffer back with LocalFree, which
// takes only memory that LocalAlloc gave.
#include <windows.h>

#include "spine_support.h"

namespace test {

void ReleaseStatsBuffer(char *buffer)
{
    EXPECT_GE(LocalSize(buffer), 1024u) << "not a LocalAlloc block";
    EXPECT_EQ(nullptr, LocalFree(buffer));
}

}  // namespace test
