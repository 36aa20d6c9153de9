// ELF has no ordinals: the one lookup symbol is all the library shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "test_support.h"

namespace {

TEST(Ordinals, OnlyTheLookupSymbolIsExported)
{
    std::string out = test::JoinPath(test::ScratchDir(), "symbols.txt");
    std::string cmd = std::string("nm -D --defined-only ") + RAZOVA_LIBRARY_PATH + " > '" + out + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::string text;
    ASSERT_TRUE(test::ReadFileBytes(out, &text));
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(lines, line)) {
        std::string name = line.substr(line.find_last_of(' ') + 1);
        // Version nodes of the map file are not symbols of ours.
        if (line.find(" A ") == std::string::npos) names.push_back(name);
    }
    ASSERT_EQ(1u, names.size()) << text;
    EXPECT_EQ("RAZovaExportByOrdinal", names[0]);
}

}  // namespace
