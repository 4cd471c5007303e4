/*
 * Checks the manifest lines that list_package_files produces for a data folder built afresh on
 * disk for each test. The make_* helpers take paths relative to data_, and the results are
 * absolute-looking paths with data_ cut off. Order matters to callers, so one test compares
 * against a separate walk of the same tree, while others sort or use a single chain. The remaining
 * tests cover links, odd bytes, depth and folders that are absent or closed.
 */
#include "commands/add/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vesk::add {
namespace {

namespace stdfs = std::filesystem;

class ListPackageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/vesk-files-test-XXXXXX";
        // mkdtemp writes the generated name over the X characters in place, so it needs a writable
        // buffer, and root_ may be set only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        data_ = root_ + "/data";
        ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the teardown.
        stdfs::remove_all(root_, ec);
    }

    void make_folder(const std::string& relative) {
        ASSERT_TRUE(stdfs::create_directories(data_ + "/" + relative));
    }
    void make_file(const std::string& relative) { std::ofstream(data_ + "/" + relative) << "x"; }
    void make_link(const std::string& relative, const std::string& target) {
        stdfs::create_symlink(target, data_ + "/" + relative);
    }

    // The manifest lines as the directory streams hand out the entries: pre-order, each
    // folder's entries in readdir order.
    std::vector<std::string> readdir_pre_order() const {
        std::vector<std::string> lines;
        // A lambda cannot call itself by its own name, so the recursion goes through a
        // std::function captured by reference.
        std::function<void(const stdfs::path&)> walk = [&](const stdfs::path& folder) {
            for (const auto& entry : stdfs::directory_iterator(folder)) {
                std::string line = "/";
                line += entry.path().lexically_relative(data_).string();
                lines.push_back(std::move(line));
                // is_directory follows links, hence the extra symlink test: without it the walk
                // would enter a linked folder and list entries that list_package_files leaves out.
                if (entry.is_directory() && !entry.is_symlink()) walk(entry.path());
            }
        };
        walk(data_);
        return lines;
    }

    std::string root_;
    std::string data_;
};

using Lines = std::vector<std::string>;

TEST_F(ListPackageFiles, ListsAChainParentFirst) {
    make_folder("usr/bin");
    make_file("usr/bin/tool");
    EXPECT_EQ(list_package_files(data_), (Lines{"/usr", "/usr/bin", "/usr/bin/tool"}));
}

TEST_F(ListPackageFiles, KeepsEachFolderBeforeItsContentsInReaddirOrder) {
    for (const char* folder : {"usr/bin", "usr/lib/deep/er", "etc/app", "empty"}) {
        make_folder(folder);
    }
    for (const char* name : {"usr/bin/zeta", "usr/bin/alpha", "usr/bin/mid", "usr/lib/deep/f",
                             "etc/app/conf", "etc/z", "top"}) {
        make_file(name);
    }
    const auto lines = list_package_files(data_);
    ASSERT_TRUE(lines);
    // Nothing changes the tree between the two scans, so both are expected to see the same readdir
    // order.
    EXPECT_EQ(*lines, readdir_pre_order());
    // Eight folders count here, parents included (usr, usr/bin, usr/lib, usr/lib/deep,
    // usr/lib/deep/er, etc, etc/app, empty), plus the seven files.
    EXPECT_EQ(lines->size(), 15u);
}

TEST_F(ListPackageFiles, ListsSymlinksAloneWithoutFollowingThem) {
    make_folder("usr/share");
    make_file("usr/share/doc");
    make_link("system", "/usr");
    // Resolved from data_, this target is the parent of root_, so following it would list
    // unrelated temporary files.
    make_link("climbing", "../..");
    make_link("inner", "usr");
    make_link("dangling", "nowhere");
    auto lines = list_package_files(data_);
    ASSERT_TRUE(lines);
    // readdir promises no order, so the lines are sorted before they are compared with a fixed
    // list.
    std::ranges::sort(*lines);
    EXPECT_EQ(*lines, (Lines{"/climbing", "/dangling", "/inner", "/system", "/usr", "/usr/share",
                             "/usr/share/doc"}));
}

TEST_F(ListPackageFiles, ReplacesInvalidUtf8) {
    make_folder("d\xff");
    make_file("d\xff/caf\xc3\xa9");
    // The lone byte ff is not valid UTF-8 and turns into U+FFFD, written ef bf bd. The pair c3 a9
    // is valid and passes through unchanged.
    EXPECT_EQ(list_package_files(data_), (Lines{"/d\xef\xbf\xbd", "/d\xef\xbf\xbd/caf\xc3\xa9"}));
}

TEST_F(ListPackageFiles, GivesNothingForAnEmptyMissingOrNonFolderDataFolder) {
    // The file and the link sit beside data_, not in it, so data_ is still empty for the first
    // case.
    const std::string file = root_ + "/file";
    std::ofstream(file) << "x";
    const std::string link = root_ + "/link";
    stdfs::create_symlink("/usr", link);
    for (const std::string& path : {data_, root_ + "/missing", file, link}) {
        const auto lines = list_package_files(path);
        ASSERT_TRUE(lines) << path << ": " << lines.error().message;
        EXPECT_TRUE(lines->empty()) << path;
    }
}

TEST_F(ListPackageFiles, WalksDeepTrees) {
    std::string relative = "d";
    // One "d" and 399 times "/d" make 400 nested folders, hence 400 lines with the deepest path
    // last.
    for (int i = 1; i < 400; ++i) relative += "/d";
    make_folder(relative);
    const auto lines = list_package_files(data_);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 400u);
    EXPECT_EQ(lines->back(), "/" + relative);
}

TEST_F(ListPackageFiles, EndsWithTheErrorOfAFolderItCannotOpen) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens every folder";
    make_folder("locked");
    make_file("locked/inside");
    ASSERT_EQ(::chmod((data_ + "/locked").c_str(), 0), 0);
    // The mode is put back before the first assertion, because an ASSERT that returns early would
    // leave TearDown with a folder it cannot open.
    const auto lines = list_package_files(data_);
    ::chmod((data_ + "/locked").c_str(), 0755);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().message, "Permission denied");
    EXPECT_TRUE(lines.error().causes.empty());
}

}  // namespace
}  // namespace vesk::add
