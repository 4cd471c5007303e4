#include "main/handoff.hpp"

#include <sys/stat.h>

#include <fstream>

#include "test_support.hpp"

namespace vesk::main {
namespace {

using test_support::TempDir;

TEST(Handoff, VeskCoreIsFoundBesideVeskElseInTheInstalledPlace) {
    TempDir dir;
    const std::string self = dir.path + "/vesk";
    const std::string beside = dir.path + "/vesk-core";
    EXPECT_EQ(core_program_for(self), dir.path + "/../libexec/vesk/vesk-core");

    std::ofstream(beside) << "#!/bin/sh\n";
    // Only a program that can run counts, so a stray file never shadows the installed one.
    EXPECT_EQ(core_program_for(self), dir.path + "/../libexec/vesk/vesk-core");
    ASSERT_EQ(chmod(beside.c_str(), 0755), 0);
    EXPECT_EQ(core_program_for(self), beside);
}

}  // namespace
}  // namespace vesk::main
