// The build tree as the tests and the demo run it: how its binaries find the subsystem's
// libraries.
#include "tests/support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

// In the build tree every product and subsystem library finds the libraries through a RUNPATH
// (never an RPATH, which LD_LIBRARY_PATH could not override) without an empty entry: the loader
// reads one as the working folder, where any file named libkernqry.so.1 would be loaded.
TEST(BuildTree, RunPathsNameNoWorkingFolder) {
    int checked = 0;
    for (const char *folder : {QV_BIN_DIR, QV_LIB_DIR}) {
        for (const auto &file : std::filesystem::directory_iterator(folder)) {
            if (!file.is_regular_file() || file.is_symlink())
                continue;
            auto dynamic = qvtest::run("/usr/bin/readelf", {"-d", file.path().string()});
            ASSERT_EQ(dynamic.status, 0) << file.path();
            EXPECT_EQ(dynamic.out.find("(RPATH)"), std::string::npos) << file.path();
            std::smatch match;
            if (!std::regex_search(dynamic.out, match, std::regex(R"(\(RUNPATH\).*\[(.*)\])")))
                continue;
            std::string entries = ":" + match[1].str() + ":";
            EXPECT_EQ(entries.find("::"), std::string::npos) << file.path() << ": " << match[1];
            ++checked;
        }
    }
    EXPECT_GE(checked, 9); // the five tools and the three libraries at least
}

} // namespace
