/*
 * Checks how a package's unpacked data tree is rearranged to fit a root in which some folders are
 * links. A test builds a small root and a data folder side by side, ships files into the data
 * folder, folds it against the root and compares the resulting listing. The fold changes the data
 * tree and reports whether it moved anything. A last test covers how folders are told apart from
 * other placed paths.
 */
#include "commands/add/linked_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "commands/add/files.hpp"
#include "system/placed_files.hpp"
#include "test_support.hpp"

namespace vesk::add {
namespace {

using test_support::TempDir;
using test_support::write_file;

namespace stdfs = std::filesystem;

// A data folder beside a root whose /bin and /lib link into /usr, /usr/lib64 links to lib,
// and /usr/bin already holds a file of the system.
struct Layout {
    TempDir tmp;
    // Both paths are built from tmp.path, so tmp has to stay declared before them.
    std::string data = tmp.path + "/data";
    std::string top = tmp.path + "/root";
    // With `absolute`, the links in the root hold paths such as /usr/bin, which mean a place
    // inside that root. Followed as they stand, they would lead to the folders of the machine
    // running the test.
    explicit Layout(bool absolute) {
        stdfs::create_directories(data);
        stdfs::create_directories(top + "/usr/bin");
        stdfs::create_directories(top + "/usr/lib");
        write_file(top + "/usr/bin/sh", "system");
        stdfs::create_symlink(absolute ? "/usr/bin" : "usr/bin", top + "/bin");
        stdfs::create_symlink(absolute ? "/usr/lib" : "usr/lib", top + "/lib");
        stdfs::create_symlink("lib", top + "/usr/lib64");
    }
    system::Root root() const { return system::Root{top}; }
    void ship(const std::string& relative, const std::string& content) const {
        stdfs::create_directories(stdfs::path(data + "/" + relative).parent_path());
        write_file(data + "/" + relative, content);
    }
    // A file that is missing reads as an empty string, because the stream then yields nothing.
    std::string read(const std::string& relative) const {
        std::ifstream in(data + "/" + relative);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> listed() const {
        auto lines = list_package_files(data);
        EXPECT_TRUE(lines);
        // A failed listing is recorded by the check above and goes on as an empty list, so the
        // comparison also fails but nothing is dereferenced. Sorting makes the result independent
        // of the listing's order.
        std::vector<std::string> sorted = lines.value_or(std::vector<std::string>{});
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
};

TEST(FoldLinkedFolders, MovesFoldersAtLinksToWhereTheyLead) {
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute);
        Layout layout(absolute);
        // Each shipped file tries one path: bin/tool lands in usr/bin, bin/sub moves as a whole
        // folder, usr/bin/other is already in place, and usr/lib64 is a link below the top level
        // that leads to usr/lib.
        layout.ship("bin/tool", "tool");
        layout.ship("bin/sub/deep", "deep");
        layout.ship("usr/bin/other", "other");
        layout.ship("lib/libt.so", "lib");
        layout.ship("usr/lib64/lib64.so", "64");
        layout.ship("etc/conf", "conf");
        auto moved = fold_linked_folders(layout.data, layout.root());
        ASSERT_TRUE(moved) << moved.error().message;
        EXPECT_TRUE(*moved);
        // /bin, /lib and /usr/lib64 are gone from the listing: a folder left there would clash
        // with the root's link of the same name.
        EXPECT_EQ(layout.listed(),
                  (std::vector<std::string>{"/etc", "/etc/conf", "/usr", "/usr/bin",
                                            "/usr/bin/other", "/usr/bin/sub", "/usr/bin/sub/deep",
                                            "/usr/bin/tool", "/usr/lib", "/usr/lib/lib64.so",
                                            "/usr/lib/libt.so"}));
        EXPECT_EQ(layout.read("usr/bin/tool"), "tool");
        // Nothing of the root changes: only the data tree is rearranged.
        EXPECT_EQ(stdfs::read_symlink(layout.top + "/bin"), absolute ? "/usr/bin" : "usr/bin");
        EXPECT_FALSE(stdfs::exists(layout.top + "/usr/bin/tool"));
    }
}

TEST(FoldLinkedFolders, LeavesWhatStandsAtNoLinkToAFolder) {
    Layout layout(false);
    stdfs::create_symlink("/nowhere", layout.top + "/opt");
    layout.ship("opt/x", "x");          // a link that leads to no folder in the root
    layout.ship("usr/share/doc", "d");  // missing in the root
    stdfs::create_symlink("usr/bin", layout.data + "/sbin");  // the package's own link
    auto moved = fold_linked_folders(layout.data, layout.root());
    ASSERT_TRUE(moved);
    // Success with false means that nothing had to move, as opposed to an error.
    EXPECT_FALSE(*moved);
    EXPECT_EQ(layout.listed(), (std::vector<std::string>{"/opt", "/opt/x", "/sbin", "/usr",
                                                         "/usr/share", "/usr/share/doc"}));
}

TEST(FoldLinkedFolders, TheFileAtTheLinksTargetWinsAClash) {
    Layout layout(false);
    // Both files end up at /usr/bin/x. The one shipped there directly stays, and the one that came
    // by way of bin is dropped without an error.
    layout.ship("bin/x", "through the link");
    layout.ship("usr/bin/x", "where it is");
    auto moved = fold_linked_folders(layout.data, layout.root());
    ASSERT_TRUE(moved);
    EXPECT_EQ(layout.listed(), (std::vector<std::string>{"/usr", "/usr/bin", "/usr/bin/x"}));
    EXPECT_EQ(layout.read("usr/bin/x"), "where it is");
}

TEST(FoldLinkedFolders, NeverMovesThroughALinkOfThePackage) {
    Layout layout(false);
    TempDir elsewhere;
    layout.ship("bin/tool", "tool");
    // The target of bin/tool would be usr/bin/tool, but usr in the data tree is now a link to
    // another folder. Following it would write outside the data tree, so the fold has to fail and
    // leave that folder empty.
    stdfs::create_symlink(elsewhere.path, layout.data + "/usr");
    auto moved = fold_linked_folders(layout.data, layout.root());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Not a directory");
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path));
}

TEST(PlacedFolders, ParentsAndWhatFactsDoNotNameAreFolders) {
    const std::vector<std::string> paths{"/bin", "/bin/tool", "/usr/link", "/opt/empty"};
    // Without facts, only the parents of listed paths are known to be folders. /opt/empty could be
    // a file, so it is left out.
    EXPECT_EQ(system::placed_folders(paths, std::nullopt),
              (std::unordered_set<std::string>{"/bin", "/usr", "/opt"}));
    const std::vector<system::PlacedFile> facts{
        {.path = "/bin/tool"}, {.path = "/usr/link", .kind = system::PlacedKind::symlink}};
    // With facts, a listed path that they do not name counts as a folder, which adds /opt/empty.
    // /usr/link is named as a symlink and stays out.
    EXPECT_EQ(system::placed_folders(paths, facts),
              (std::unordered_set<std::string>{"/bin", "/usr", "/opt", "/opt/empty"}));
}

}  // namespace
}  // namespace vesk::add
