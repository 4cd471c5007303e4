/*
 * Covers the life of the facts kept about placed files: collecting them from disk, storing and
 * reading them per package, observing a file again and judging the differences. The comparison
 * tests work on values built in memory, while the FileFacts tests put real files through collect,
 * observe and is_modified, and the database tests write facts and read them back. The
 * recorded_file and same_file helpers form a matching pair, so a case states just what deviates.
 * In the database tests an absent optional means the package has no record, which differs from a
 * record holding no files.
 */
#include "commands/query/check.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/placed_files.hpp"
#include "store/sqlite.hpp"
#include "system/placed_files.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using system::Observed;
using system::Seen;

constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// This value cannot be swapped for an arbitrary one: the FileFacts tests expect it as the digest
// of a file written with "a".
constexpr std::string_view kOtherSha =
    "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";

system::PlacedFile recorded_file() {
    return system::PlacedFile{.path = "/etc/x",
                              .sha256 = std::string(kEmptySha),
                              .size = 0,
                              .mode = 0644,
                              .uid = 0,
                              .gid = 0};
}

system::PlacedFile recorded_link() {
    return system::PlacedFile{
        .path = "/usr/lib/l", .kind = system::PlacedKind::symlink, .target = "t"};
}

// The owner fields keep their defaults, which match the recorded 0:0; the "same" case depends on
// that to report nothing.
Observed same_file() {
    return Observed{.kind = Seen::file, .size = 0, .mode = 0644, .sha256 = std::string(kEmptySha)};
}

// The flag is separate from the list because a difference may be reported without counting as an
// alteration: an edited configuration file is listed, yet altered stays false.
struct CompareCase {
    std::string_view what;
    system::PlacedFile recorded;
    Observed now;
    bool configuration;
    std::vector<std::string> differences;
    bool altered;
};

TEST(CheckCompare, EachDifferenceInReportOrder) {
    // Every call starts from a new matching observation, so a change made for one case cannot leak
    // into the next.
    auto with = [](auto change) {
        Observed now = same_file();
        change(now);
        return now;
    };
    // A default Observed means a missing file, but with an error set the same kind is reported as
    // unreadable. A changed type is reported alone, since size, mode and owner of another kind of
    // entry say nothing useful. For a configuration file an edit alone is accepted, but a mode
    // change with it still sets altered. A link is judged by its target; its mode and owner are
    // ignored.
    const std::vector<CompareCase> cases = {
        {"same", recorded_file(), same_file(), false, {}, false},
        {"missing", recorded_file(), Observed{}, false, {"missing"}, true},
        {"cannot be examined",
         recorded_file(),
         Observed{.kind = Seen::missing, .error = "Permission denied"},
         false,
         {"unreadable (Permission denied)"},
         true},
        {"folder, alone although everything else differs",
         recorded_file(),
         Observed{.kind = Seen::folder, .size = 4096, .mode = 0700, .uid = 5},
         false,
         {"type changed (file -> folder)"},
         true},
        {"other",
         recorded_file(),
         Observed{.kind = Seen::other},
         false,
         {"type changed (file -> other)"},
         true},
        {"link to file",
         recorded_link(),
         same_file(),
         false,
         {"type changed (symlink -> file)"},
         true},
        {"size",
         recorded_file(),
         with([](Observed& o) { o.size = 1, o.sha256.reset(); }),
         false,
         {"content changed"},
         true},
        {"digest",
         recorded_file(),
         with([](Observed& o) { o.sha256 = std::string(kOtherSha); }),
         false,
         {"content changed"},
         true},
        {"edited configuration file",
         recorded_file(),
         with([](Observed& o) { o.sha256 = std::string(kOtherSha); }),
         true,
         {"modified configuration file"},
         false},
        {"edited configuration file, mode too",
         recorded_file(),
         with([](Observed& o) { o.sha256 = std::string(kOtherSha), o.mode = 0600; }),
         true,
         {"modified configuration file", "mode changed (0644 -> 0600)"},
         true},
        {"everything of a file",
         recorded_file(),
         with([](Observed& o) {
             // The differing size is enough to report changed content without a digest. Content
             // comes before mode, mode before owner, and modes print as four octal digits, so
             // 04755 reads "4755".
             o.size = 9, o.sha256.reset(), o.mode = 04755, o.uid = 1, o.gid = 2;
         }),
         false,
         {"content changed", "mode changed (0644 -> 4755)", "owner changed (0:0 -> 1:2)"},
         true},
        {"unreadable file with another owner",
         recorded_file(),
         with([](Observed& o) { o.sha256.reset(), o.gid = 7, o.error = "Permission denied"; }),
         false,
         {"owner changed (0:0 -> 0:7)", "unreadable (Permission denied)"},
         true},
        {"link target",
         recorded_link(),
         Observed{.kind = Seen::symlink, .target = "u"},
         false,
         {"link target changed (t -> u)"},
         true},
        {"link whose mode and owner differ",
         recorded_link(),
         Observed{.kind = Seen::symlink, .mode = 0777, .uid = 3, .target = "t"},
         false,
         {},
         false},
    };
    for (const auto& c : cases) {
        const query::Verdict verdict = query::compare(c.recorded, c.now, c.configuration);
        EXPECT_EQ(verdict.differences, c.differences) << c.what;
        EXPECT_EQ(verdict.altered, c.altered) << c.what;
    }
}

TEST(CheckCompare, ProtectedPrefixesMatchWholeComponents) {
    // A trailing slash on a prefix makes no difference. Matching is by whole components: /etc
    // covers itself and /etc/x but not /etcx, and /srv/conf/ does not cover /srv/config.
    const std::vector<std::string> prefixes = {"/etc", "/srv/conf/"};
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"/etc/x", true},      {"/etc", true},         {"/etc/a/b", true},
        {"/etcx", false},      {"/etcx/y", false},     {"/usr/etc/x", false},
        {"/srv/conf/a", true}, {"/srv/config", false}, {"/", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(system::is_protected(path, prefixes), expected) << path;
    }
    // The root as prefix covers every path, although it already ends in the separator; an empty
    // list protects nothing.
    EXPECT_TRUE(system::is_protected("/anything", {"/"}));
    EXPECT_FALSE(system::is_protected("/etc/x", {}));
}

TEST(FileFacts, CollectedFromADataFolderAndObservedOnDisk) {
    test_support::TempDir dir;
    ASSERT_EQ(mkdir((dir.path + "/etc").c_str(), 0755), 0);
    test_support::write_file(dir.path + "/etc/a", "a");
    // chmod is not subject to the umask, so the mode compared below is exactly 0640 wherever the
    // test runs.
    ASSERT_EQ(chmod((dir.path + "/etc/a").c_str(), 0640), 0);
    ASSERT_EQ(symlink("a", (dir.path + "/etc/l").c_str()), 0);
    // Four paths go in and two facts come out, in the order given: folders and paths that do not
    // exist are skipped without an error.
    const auto collected = system::collect(dir.path, {"/etc", "/etc/a", "/etc/l", "/etc/gone"});
    ASSERT_TRUE(collected);
    ASSERT_EQ(collected->size(), 2u);
    const system::PlacedFile& file = (*collected)[0];
    EXPECT_EQ(file.path, "/etc/a");
    EXPECT_EQ(file.sha256, std::string(kOtherSha));
    EXPECT_EQ(file.size, 1u);
    EXPECT_EQ(file.mode, 0640u);
    EXPECT_EQ(file.uid, getuid());
    EXPECT_EQ((*collected)[1].kind, system::PlacedKind::symlink);
    EXPECT_EQ((*collected)[1].target, "a");

    // observe receives the recorded fact as well as the path, since the recorded size decides
    // whether the content has to be read.
    EXPECT_TRUE(query::compare(file, system::observe(dir.path + "/etc/a", file), false)
                    .differences.empty());
    // A size that differs is enough: the content is not read.
    test_support::write_file(dir.path + "/etc/a", "ab");
    EXPECT_FALSE(system::observe(dir.path + "/etc/a", file).sha256);
    EXPECT_TRUE(system::is_modified(dir.path + "/etc/a", file));
    // Again one byte long, as recorded, so the size no longer settles it and the digest has to
    // reveal the change.
    test_support::write_file(dir.path + "/etc/a", "b");
    EXPECT_EQ(query::compare(file, system::observe(dir.path + "/etc/a", file), false).differences,
              std::vector<std::string>{"content changed"});
    // A missing file does not count as modified, so callers have to detect absence separately.
    EXPECT_FALSE(system::is_modified(dir.path + "/etc/gone", file));
    // The path goes through a regular file, so the lookup fails on a parent that is no folder;
    // that counts as missing too.
    EXPECT_EQ(system::observe(dir.path + "/etc/a/below", file).kind, Seen::missing);
}

TEST(FileFacts, DigestsTakenWhenWrittenStandInForReadingUnlessTheSizeChanged) {
    test_support::TempDir dir;
    test_support::write_file(dir.path + "/kept", "a");
    test_support::write_file(dir.path + "/grown", "a");
    test_support::write_file(dir.path + "/unknown", "a");
    // Files are identified by device and inode rather than by path, which is how the digests taken
    // at writing are looked up.
    auto key = [&](const std::string& name) {
        struct stat st {};
        EXPECT_EQ(lstat((dir.path + name).c_str(), &st), 0);
        return std::pair{st.st_dev, st.st_ino};
    };
    // A digest no file has: taking it shows the file was not read.
    const std::string taken(64, 'f');
    // An entry holds the size and digest from the time of writing. For /grown it says 1 byte while
    // the file now has 2, so the digest is discarded and the file read; /unknown has no entry and
    // is read as well.
    WrittenFiles written{{key("/kept"), {1, taken}}, {key("/grown"), {1, taken}}};
    test_support::write_file(dir.path + "/grown", "ab");  // changed since it was written

    const auto collected = system::collect(dir.path, {"/kept", "/grown", "/unknown"}, &written);
    ASSERT_TRUE(collected);
    ASSERT_EQ(collected->size(), 3u);
    EXPECT_EQ((*collected)[0].sha256, taken);
    EXPECT_EQ((*collected)[1].sha256,
              "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    EXPECT_EQ((*collected)[1].size, 2u);
    EXPECT_EQ((*collected)[2].sha256, kOtherSha);
}

TEST(FileFactsDb, OnlyTheFilesUnderTheGivenPrefixesAreRead) {
    test_support::TempDir dir;
    auto db = store::open(dir.path + "/local.db");
    ASSERT_TRUE(db);
    auto none = store::recorded_files_under(db->get(), "p", {"/etc"});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // no tables yet

    auto at = [](std::string path) {
        system::PlacedFile fact = recorded_file();
        fact.path = std::move(path);
        return fact;
    };
    system::PlacedFile link = recorded_link();
    link.path = "/etc/l";
    // Some of these names test the edges of a prefix search on text: '-' sorts just before '/' and
    // '0' just after it, so /etc-x and /etc0 are close neighbours of /etc/ that must stay out of
    // its results.
    ASSERT_TRUE(store::store_placed_files(
        db->get(), "p",
        {at("/etc"), at("/etc/a"), at("/etc/b/c"), at("/etc-x"), at("/etc0"), at("/etcx/y"),
         at("/srv/conf/d"), at("/usr/bin/e"), link}));
    ASSERT_TRUE(store::store_placed_files(db->get(), "other", {at("/etc/o")}));

    struct Case {
        std::vector<std::string> prefixes;
        std::vector<std::string> paths;
    };
    // A path covered by two prefixes, as /etc/b/c is by /etc/b and /etc, appears once, and the
    // result is sorted by path whatever the order of the prefixes. Prefixes that match nothing, or
    // no prefixes, give an empty list, not an absent one.
    const Case cases[] = {
        {{"/etc"}, {"/etc", "/etc/a", "/etc/b/c"}},
        {{"/etc/"}, {"/etc", "/etc/a", "/etc/b/c"}},
        {{"/etc/b", "/etc", "/srv/conf"}, {"/etc", "/etc/a", "/etc/b/c", "/srv/conf/d"}},
        {{"/srv"}, {"/srv/conf/d"}},
        {{"/"},
         {"/etc", "/etc-x", "/etc/a", "/etc/b/c", "/etc0", "/etcx/y", "/srv/conf/d",
          "/usr/bin/e"}},
        {{"/nothing"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto read = store::recorded_files_under(db->get(), "p", c.prefixes);
        ASSERT_TRUE(read && *read) << ::testing::PrintToString(c.prefixes);
        std::vector<std::string> paths;
        for (const auto& fact : **read) {
            // The link /etc/l lies under several of the prefixes but is left out, since this
            // lookup returns regular files.
            EXPECT_EQ(fact.kind, system::PlacedKind::file);
            EXPECT_EQ(fact.sha256, kEmptySha);
            // Ties the database search to is_protected, so that the two cannot drift apart in what
            // they consider to be under a prefix.
            EXPECT_TRUE(system::is_protected(fact.path, c.prefixes)) << fact.path;
            paths.push_back(fact.path);
        }
        EXPECT_EQ(paths, c.paths) << ::testing::PrintToString(c.prefixes);
    }
    // The tables exist by now, but q was never stored, so the answer is absent rather than empty.
    auto unrecorded = store::recorded_files_under(db->get(), "q", {"/etc"});
    ASSERT_TRUE(unrecorded);
    EXPECT_FALSE(*unrecorded);
}

TEST(FileFactsDb, StoredReadBackSortedAndDeleted) {
    test_support::TempDir dir;
    auto db = store::open(dir.path + "/local.db");
    ASSERT_TRUE(db);
    auto none = store::recorded_placed_files(db->get(), "p");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // no tables yet

    system::PlacedFile file = recorded_file();
    file.path = "/z";
    // The setuid bit lies outside the usual 0777 range and has to survive storing and reading.
    file.mode = 04755;
    file.uid = 1000;
    ASSERT_TRUE(store::store_placed_files(db->get(), "p", {file, recorded_link()}));
    // Storing an empty list still leaves a record of the package; below it reads back as present
    // but empty.
    ASSERT_TRUE(store::store_placed_files(db->get(), "empty", {}));
    auto read = store::recorded_placed_files(db->get(), "p");
    ASSERT_TRUE(read && *read);
    ASSERT_EQ((*read)->size(), 2u);
    // The link was stored second but reads back first, because the facts are sorted by path and
    // /usr/lib/l comes before /z.
    EXPECT_EQ((**read)[0].path, "/usr/lib/l");
    EXPECT_EQ((**read)[0].target, "t");
    EXPECT_EQ((**read)[1].sha256, kEmptySha);
    EXPECT_EQ((**read)[1].mode, 04755u);
    EXPECT_EQ((**read)[1].uid, 1000u);
    auto empty = store::recorded_placed_files(db->get(), "empty");
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());

    // Deleting removes the record itself, so the package reads as never recorded and not as one
    // without files.
    ASSERT_TRUE(store::delete_placed_files(db->get(), "p"));
    auto gone = store::recorded_placed_files(db->get(), "p");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace vesk
