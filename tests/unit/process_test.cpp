#include "base/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace vesk {
namespace {

using test_support::TempDir;
using test_support::write_file;

void make_file(const std::string& path, mode_t mode) {
    write_file(path, "#!/bin/sh\nexit 3\n");
    ::chmod(path.c_str(), mode);
}

TEST(FindProgram, TakesTheFirstExecutableFileAlongThePath) {
    TempDir tmp;
    const std::string plain = tmp.path + "/plain", folder = tmp.path + "/folder",
                      runnable = tmp.path + "/runnable", empty = tmp.path + "/empty";
    for (const auto& dir : {plain, folder, runnable, empty}) std::filesystem::create_directory(dir);
    make_file(plain + "/tool", 0644);
    std::filesystem::create_directory(folder + "/tool");
    make_file(runnable + "/tool", 0755);

    struct Case {
        std::string path;
        std::string found;  // empty: fails with `error`
        int error;
    };
    const Case cases[] = {
        {plain + ":" + folder + ":" + runnable, runnable + "/tool", 0},
        {empty + ":" + plain, "", EACCES},
        {empty + ":" + folder, "", ENOENT},
        {"", "", ENOENT},
    };
    for (const auto& c : cases) {
        auto found = find_program("tool", c.path.c_str());
        if (c.found.empty()) {
            ASSERT_FALSE(found) << c.path;
            EXPECT_EQ(found.error().message, std::strerror(c.error)) << c.path;
        } else {
            ASSERT_TRUE(found) << c.path << ": " << found.error().message;
            EXPECT_EQ(*found, c.found);
        }
    }
    EXPECT_EQ(find_program("/some/where/tool", "").value_or(""), "/some/where/tool");
}

TEST(FindProgram, TheProgramFoundRunsWithItsArguments) {
    TempDir tmp;
    make_file(tmp.path + "/tool", 0755);
    auto found = find_program("tool", (tmp.path + ":/bin").c_str());
    ASSERT_TRUE(found) << found.error().message;
    auto exit = run_program_at(*found, {"tool"});
    ASSERT_TRUE(exit) << exit.error().message;
    EXPECT_TRUE(exit->exited_normally);
    EXPECT_EQ(exit->status, 3);
}

}  // namespace
}  // namespace vesk
