// Reading lock files: the header, the package lines and the line numbers of their errors.

#include "commands/add/locked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::add {
namespace {

// A well-formed digest field, 64 lower-case hex digits. The malformed digest cases below each
// change one thing about it: 63 or 65 characters, upper case, or a last character of g.
const std::string kA(64, 'a');
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(LockFiles, GiveTheirPackageLinesInFileOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // The header alone is a complete file, with or without its newline. Empty lines between
    // packages are skipped, and the last package line needs no newline either.
    const Case cases[] = {
        {"# vesk lock 1", {}},
        {"# vesk lock 1\n", {}},
        {"# vesk lock 1\n\n\n", {}},
        {"# vesk lock 1\nzlib 1.3 " + kA + "\nbash 5.2.15-2+b2 " + kDigest + "\n",
         {"zlib", "bash"}},
        {"# vesk lock 1\n\nlibc6 2.36-9 " + kA + "\n\nx 1:2~rc3 " + kDigest, {"libc6", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto entries = parse_lock(c.text, "f.lock");
        ASSERT_TRUE(entries) << entries.error().message;
        std::vector<std::string> names;
        for (const auto& entry : *entries) names.push_back(entry.name);
        EXPECT_EQ(names, c.names);
    }
    auto entries = parse_lock("# vesk lock 1\nx 1:2~rc3 " + kDigest + "\n", "f.lock");
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->at(0).version, "1:2~rc3");
    EXPECT_EQ(entries->at(0).sha256, kDigest);
}

TEST(LockFiles, NameTheirFirstMalformedLine) {
    const std::string ok = "ok 1 " + kA + "\n";
    struct Case {
        std::string text;
        int line;
    };
    const Case cases[] = {
        {"", 1},
        {"\n# vesk lock 1\n", 1},
        {"# vesk lock 2\n", 1},
        {"# vesk lock 1 \n", 1},
        {"# vesk lock 1\r\n", 1},
        {"# vesk lock\n" + ok, 1},
        {"# vesk lock 1\n" + ok + "two fields\n", 3},
        {"# vesk lock 1\n\n\nfour fields " + kA + " x\n", 4},
        {"# vesk lock 1\n" + ok + "ok 2 " + kA + "\n", 3},  // a name listed twice
        {"# vesk lock 1\n  \n", 2},
        {"# vesk lock 1\nx  1 " + kA + "\n", 2},
        {"# vesk lock 1\nx 1 " + kA + " \n", 2},
        {"# vesk lock 1\nx\t1 " + kA + "\n", 2},
        {"# vesk lock 1\n. 1 " + kA + "\n", 2},
        {"# vesk lock 1\n.. 1 " + kA + "\n", 2},
        {"# vesk lock 1\na/b 1 " + kA + "\n", 2},
        {"# vesk lock 1\nx .. " + kA + "\n", 2},
        {"# vesk lock 1\nx 1/2 " + kA + "\n", 2},
        {"# vesk lock 1\nx 1 " + std::string(64, 'A') + "\n", 2},
        {"# vesk lock 1\nx 1 " + std::string(63, 'a') + "\n", 2},
        {"# vesk lock 1\nx 1 " + std::string(65, 'a') + "\n", 2},
        {"# vesk lock 1\nx 1 " + std::string(63, 'a') + "g\n", 2},
        {"# vesk lock 1\nx 1 " + kA + "\r\n", 2},
        {"# vesk lock 1\nx 1 " + kA + "\nbad\nworse\n", 3},
        {std::string("# vesk lock 1\nx\0y 1 ", 20) + kA + "\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto entries = parse_lock(c.text, "dir/f.lock");
        ASSERT_FALSE(entries);
        // The path appears as the caller passed it, folder included.
        EXPECT_EQ(entries.error().message,
                  "ERROR: dir/f.lock:" + std::to_string(c.line) + ": malformed lock line");
        EXPECT_TRUE(entries.error().causes.empty());
    }
}

}  // namespace
}  // namespace vesk::add
