/*
 * Exercises path handling confined to a root folder (deleting, resolving links, telling what
 * stands at a path), followed by two small checks on time values. The path tests build a Layout on
 * disk, may add a symlink under /pkg, pass the system functions a path as it reads inside the
 * root, and then look at the result from the host through present(). Deletions change the tree, so
 * tests that delete build a new Layout for every round of their loop. Results have two layers: the
 * outer check says whether the call worked, the dereferenced value says what it found.
 */
#include "system/beneath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "formats/time.hpp"
#include "system/stamp.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using test_support::TempDir;
using test_support::write_file;

namespace stdfs = std::filesystem;

// lstat examines the entry itself, so a symlink counts as present even when its target is gone. A
// call that followed links would report a dangling link as deleted.
bool present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A root at {tmp}/root holding /pkg/file, /pkg/empty/ and /pkg/full/kept, beside a victim
// at {tmp}/out/victim that no change in the root may reach.
struct Layout {
    // Members are initialised in the order they are declared, so tmp has to stay above top and
    // victim, which are built from its path.
    TempDir tmp;
    std::string top = tmp.path + "/root";
    std::string victim = tmp.path + "/out/victim";
    Layout() {
        stdfs::create_directories(top + "/pkg/empty");
        stdfs::create_directories(top + "/pkg/full");
        stdfs::create_directories(tmp.path + "/out");
        write_file(top + "/pkg/file", "f");
        write_file(top + "/pkg/full/kept", "k");
        write_file(victim, "v");
    }
    system::Root root() const { return system::Root{top}; }
};

TEST(Beneath, DeletesWhatThePathNamesInsideTheRoot) {
    struct Case {
        std::string inside;
        bool deleted;
    };
    // Deletion is not recursive: the empty folder goes, the one holding a file stays. A missing
    // entry, a missing parent, a file used as a folder, a final ".." and the root itself all give
    // a plain false, not an error.
    const Case cases[] = {
        {"/pkg/file", true}, {"/pkg/empty", true},   {"/pkg/full", false}, {"/pkg/missing", false},
        {"/none/x", false},  {"/pkg/file/x", false}, {"/pkg/..", false},   {"/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        Layout layout;
        // Capturing stderr shows that a refusal is silent as well: the false cases must not print
        // a diagnostic.
        testing::internal::CaptureStderr();
        auto deleted = system::delete_beneath(layout.root(), c.inside);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(deleted) << deleted.error().message;
        EXPECT_EQ(*deleted, c.deleted);
        if (c.deleted) {
            EXPECT_FALSE(present(layout.top + c.inside));
        }
        EXPECT_TRUE(present(layout.top + "/pkg/full/kept"));
    }
}

TEST(Beneath, ReadsLinksAsAChrootDoes) {
    // Each replaces /pkg/full with a symlink that, read from the host, leads to {tmp}/out or
    // above it; read inside the root it leads to a place in the root, never to the victim.
    // TMP stands for the temporary folder's path, without its leading "/" after "..".
    for (const std::string& target :
         {std::string("/"), std::string("TMP/out"), std::string("../../out"),
          std::string("../../../../../../../TMP/out")}) {
        SCOPED_TRACE(target);
        Layout layout;
        std::string resolved = target;
        // A leading TMP keeps the slash of the folder's path, because the link must be absolute.
        // After "..", the slash is already in the target, so with a folder /tmp/ab the last target
        // ends in "../tmp/ab/out".
        if (auto at = resolved.find("TMP"); at != std::string::npos) {
            resolved.replace(at, 3, at == 0 ? layout.tmp.path : layout.tmp.path.substr(1));
        }
        stdfs::remove_all(layout.top + "/pkg/full");
        stdfs::create_symlink(resolved, layout.top + "/pkg/full");
        testing::internal::CaptureStderr();
        // The path passes through the link. For "../../out" the host would go from {tmp}/root/pkg
        // up to {tmp}/out and find the victim; inside the root the climb stops at the top, so the
        // name becomes /out/victim, which does not exist, and the answer is false.
        auto deleted = system::delete_beneath(layout.root(), "/pkg/full/victim");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(deleted) << deleted.error().message;
        EXPECT_FALSE(*deleted);
        EXPECT_TRUE(present(layout.victim));
        // The host reads the fixed locations' paths itself: for them the link leads out.
        auto outside = system::leads_outside(layout.root(), "/pkg/full/deeper");
        ASSERT_TRUE(outside);
        EXPECT_TRUE(*outside);
        // The link itself belongs to the root, and goes; what it points at stays.
        auto link = system::delete_beneath(layout.root(), "/pkg/full");
        ASSERT_TRUE(link);
        EXPECT_TRUE(*link);
        EXPECT_TRUE(present(layout.victim));
    }
}

TEST(Beneath, FollowsLinksThatStayInside) {
    // Relative, absolute (read from the root's top) and climbing above the top, which stops
    // there as in a chroot.
    for (const std::string target : {"full", "/pkg/full", "../../../pkg/full"}) {
        SCOPED_TRACE(target);
        Layout layout;
        // The link sits in /pkg, so "full" is read from there. The third target climbs three
        // levels where one exists; the surplus stays at the top and it still ends at /pkg/full.
        stdfs::create_symlink(target, layout.top + "/pkg/alias");
        auto at = system::folder_at(layout.root(), "/pkg/alias");
        ASSERT_TRUE(at) << at.error().message;
        EXPECT_EQ(at->standing, system::Standing::linked);
        // The target is reported as a resolved path inside the root, not as the text stored in the
        // link, so the three spellings give one answer.
        EXPECT_EQ(at->target, "/pkg/full");
        auto real = system::real_path(layout.root(), "/pkg/alias/kept");
        ASSERT_TRUE(real);
        EXPECT_EQ(*real, std::optional<std::string>("/pkg/full/kept"));
        auto deleted = system::delete_beneath(layout.root(), "/pkg/alias/kept");
        ASSERT_TRUE(deleted);
        EXPECT_TRUE(*deleted);
        EXPECT_FALSE(present(layout.top + "/pkg/full/kept"));
    }
}

TEST(Beneath, WhatStandsAtAPath) {
    Layout layout;
    stdfs::create_symlink("file", layout.top + "/pkg/to-file");
    stdfs::create_symlink("none", layout.top + "/pkg/dangling");
    struct Case {
        std::string inside;
        system::Standing standing;
        std::optional<std::string> real;  // of "{inside}/x"
    };
    // The real path is asked for a child x that does not exist: the last component may be missing,
    // but what stands before it must be a folder, directly or through links. Hence /pkg gives
    // /pkg/x, while a file, a link to a file and a dangling link give no value.
    const Case cases[] = {
        {"/pkg", system::Standing::folder, "/pkg/x"},
        {"/", system::Standing::folder, "/x"},
        {"/pkg/file", system::Standing::other, std::nullopt},
        {"/pkg/to-file", system::Standing::other, std::nullopt},
        {"/pkg/dangling", system::Standing::other, std::nullopt},
        {"/pkg/missing", system::Standing::other, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        auto at = system::folder_at(layout.root(), c.inside);
        ASSERT_TRUE(at) << at.error().message;
        EXPECT_EQ(at->standing, c.standing);
        auto real = system::real_path(layout.root(), c.inside == "/" ? "/x" : c.inside + "/x");
        ASSERT_TRUE(real);
        EXPECT_EQ(*real, c.real);
    }
    // The bulk form keeps the input order and hands back a path that cannot be resolved as it was
    // written: /pkg/dangling/x, which has no value on its own, returns unchanged here.
    auto many = system::real_paths(layout.root(), {"/pkg/dangling/x", "/pkg/x", "/pkg"});
    ASSERT_TRUE(many);
    EXPECT_EQ(*many, (std::vector<std::string>{"/pkg/dangling/x", "/pkg/x", "/pkg"}));
}

TEST(Beneath, LinksWherePackagesPlacedFoldersStay) {
    // On the host's root too: the link stands for a folder of the system.
    for (const bool host : {false, true}) {
        SCOPED_TRACE(host);
        Layout layout;
        stdfs::create_symlink("full", layout.top + "/pkg/alias");
        const system::Root root = host ? system::Root{} : layout.root();
        const std::string alias = host ? layout.top + "/pkg/alias" : "/pkg/alias";
        // With true as the third argument a link to a folder is left in place and the answer is
        // false. This call has to come first, since the one with false removes the link.
        auto kept = system::delete_beneath(root, alias, true);
        ASSERT_TRUE(kept);
        EXPECT_FALSE(*kept);
        EXPECT_TRUE(present(layout.top + "/pkg/alias"));
        auto deleted = system::delete_beneath(root, alias, false);
        ASSERT_TRUE(deleted);
        EXPECT_TRUE(*deleted);
        EXPECT_FALSE(present(layout.top + "/pkg/alias"));
        EXPECT_TRUE(present(layout.top + "/pkg/full/kept"));
    }
}

TEST(Stamp, SourceDateEpochIsAWholeNumberOfSeconds) {
    EXPECT_EQ(system::source_date_epoch(nullptr).value(), std::nullopt);
    EXPECT_EQ(system::source_date_epoch("").value(), std::nullopt);
    EXPECT_EQ(system::source_date_epoch("0").value(), 0);
    EXPECT_EQ(system::source_date_epoch("1700000000").value(), 1700000000);
    // Signs, fractions, spaces on either side and a number too large for 64 bits are refused, and
    // the message quotes the text as given. Null and empty text count as unset above, which
    // differs from a valid 0.
    for (const char* bad : {"soon", "-1", "1.5", " 1", "1 ", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        auto epoch = system::source_date_epoch(bad);
        ASSERT_FALSE(epoch);
        EXPECT_EQ(epoch.error().message,
                  std::string("ERROR: SOURCE_DATE_EPOCH must be a whole number of seconds, not `") +
                      bad + "`");
    }
}

TEST(Stamp, TimestampsReadAsSqliteWritesThem) {
    EXPECT_EQ(formats::utc_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(formats::utc_text(1700000000), "2023-11-14 22:13:20");
    // 951782400 is exactly 11016 days of 86400 seconds. It lands on the leap day of 2000, a
    // century year that is a leap year because 400 divides it.
    EXPECT_EQ(formats::utc_text(951782400), "2000-02-29 00:00:00");
}

}  // namespace
}  // namespace vesk
