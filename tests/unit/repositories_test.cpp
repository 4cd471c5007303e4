/*
 * Checks how repository configuration text becomes a list of entries, how an entry splits into a
 * base URL and a name, and how reading from disk reports failure. The parsing and splitting tests
 * run on tables of strings in memory. The file tests share a fixture that makes a temporary
 * directory, and each step there depends on what was last written to the one path.
 */
#include "config/repositories.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace vesk::config {
namespace {

using Entries = std::vector<std::string>;

TEST(Repositories, ParsesEntriesCommentsAndWhiteSpace) {
    struct Case {
        std::string text;
        Entries expected;
    };
    // Trimming covers more than ASCII: the sixth case has a no-break space (C2 A0) before the
    // entry and an ideographic space (E3 80 80) after it. A '#' starts a comment only as the first
    // non-blank character, duplicates stay in order, and a line with no space is still kept as an
    // entry.
    const Case cases[] = {
        {"http://a core\nhttp://b extra\n", {"http://a core", "http://b extra"}},
        {"http://a core\r\nhttp://b extra\r\n", {"http://a core", "http://b extra"}},
        {"http://a core", {"http://a core"}},
        {"\n\n   # a comment\n\t#x\n", {}},
        {"   http://a core  \t\n", {"http://a core"}},
        {"\xC2\xA0http://a core\xE3\x80\x80\n", {"http://a core"}},
        {"http://a # not a comment", {"http://a # not a comment"}},
        {"http://a core\nhttp://a core\n", {"http://a core", "http://a core"}},
        {"nospace\n", {"nospace"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_repositories(c.text), c.expected) << c.text;
}

TEST(Repositories, SplitsAtTheFirstSpaceOnly) {
    struct Case {
        std::string entry;
        std::string base_url;
        std::string name;
    };
    const Case cases[] = {
        {"http://a core", "http://a", "core"},
        {"http://a  core", "http://a", " core"},
        {"http://a core extra", "http://a", "core extra"},
        {"http://a\tcore x", "http://a\tcore", "x"},
        {"http://a #core", "http://a", "#core"},
    };
    for (const auto& c : cases) {
        auto split = split_entry(c.entry);
        ASSERT_TRUE(split) << c.entry;
        EXPECT_EQ(split->base_url, c.base_url);
        EXPECT_EQ(split->name, c.name);
    }
    // A tab does not separate, so an entry without a real space yields no split.
    EXPECT_FALSE(split_entry("http://a\tcore"));
    EXPECT_EQ(repository_names({"http://a core", "nospace", "http://b  x"}),
              (Entries{"core", " x"}));
}

class RepositoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vesk-repos-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/repositories.conf";
    }
    void TearDown() override {
        // rmdir only removes an empty directory, so the file has to go first. A test that wrote no
        // file just makes unlink fail, which is ignored.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next read.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    std::string dir_;
    std::string path_;
};

TEST_F(RepositoryFile, Errors) {
    // Must come before the first write, while the path does not exist yet.
    auto missing = read_repositories_from(path_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "ERROR: Cannot read " + path_);
    EXPECT_EQ(missing.error().causes, Entries{"No such file or directory"});

    // The byte 0xFF cannot occur in UTF-8.
    write("http://a core\xff\n");
    auto invalid = read_repositories_from(path_);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().causes, Entries{"stream did not contain valid UTF-8"});

    for (const char* text : {"", "\n  # only comments\n\n"}) {
        write(text);
        auto empty = read_repositories_from(path_);
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message, "ERROR: No valid repositories");
        EXPECT_TRUE(empty.error().causes.empty());
    }

    write("http://a core\n");
    EXPECT_EQ(read_repositories_from(path_).value(), Entries{"http://a core"});
}

}  // namespace
}  // namespace vesk::config
