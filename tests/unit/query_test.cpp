// The query commands' own rules (path normalisation, name matching) and the read-only
// opening of the databases they read.

#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "commands/query/owner.hpp"
#include "store/cache_db.hpp"
#include "store/local_db.hpp"
#include "store/queries.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using test_support::TempDir;

// Only text is worked on: the folders in the table need not exist, and no link is followed. A
// relative path is joined to `cwd`, then empty and "." parts vanish and ".." removes the part
// before it, stopping at the root. For "a/../../b/..c/..." in /x/y, the first ".." cancels "a",
// the second removes "y", and "..c" and "..." stay because they are ordinary names, which gives
// /x/b/..c/...
TEST(OwnerPaths, AreMadeAbsoluteAndNormalisedByTheirTextAlone) {
    struct Case {
        std::string path;
        std::string cwd;
        std::string expected;
    };
    const Case cases[] = {
        {"/usr/bin/env", "/anywhere", "/usr/bin/env"},
        {"bin/env", "/usr", "/usr/bin/env"},
        {"./env", "/usr/bin/", "/usr/bin/env"},
        {"../lib/x", "/usr/bin", "/usr/lib/x"},
        {"//usr///share//", "/", "/usr/share"},
        {"/usr/./share/./", "/", "/usr/share"},
        {"/../../etc", "/", "/etc"},
        {"../../..", "/a/b", "/"},
        {".", "/a/b", "/a/b"},
        {"", "/a/b", "/a/b"},
        {"/", "/a", "/"},
        {"a/../../b/..c/...", "/x/y", "/x/b/..c/..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query::normalize_path(c.path, c.cwd), c.expected)
            << "'" << c.path << "' in " << c.cwd;
    }
}

// Gives each test a temporary folder and the paths of two databases below it. Nothing here creates
// `folder`, which the test for a missing database relies on. The paths are built from `dir` and
// from each other by default initialisers, so the members must stay in this order.
class ReadOnlyOpen : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder = dir.path + "/lib/vesk";
    std::string file = folder + "/local.db";
    std::string cache_file = folder + "/sync.db";

    // Stores (name, version, repository) rows into a fresh cache database.
    void cache_rows(std::initializer_list<std::array<const char*, 3>> rows) {
        // `store` is declared after `db` and so is released before it on return; both are gone
        // before the calling test opens the same file read-only.
        auto db = store::open_cache_db_at(folder, cache_file);
        ASSERT_TRUE(db);
        auto store = store::prepare_store_version(db->get());
        ASSERT_TRUE(store);
        // The "h", "u" and "" are the same for every row, since the tests compare just name,
        // version and repository.
        for (const auto& row : rows) {
            ASSERT_TRUE(store::store_version(store->get(), row[0], row[1], "h", "u", row[2], ""));
        }
    }
};

TEST_F(ReadOnlyOpen, AMissingDatabaseReadsAsEmptyAndNothingIsCreated) {
    auto local = store::open_local_db_readonly_at(folder, file);
    ASSERT_TRUE(local) << local.error().message;
    auto listed = store::list_installed_by_name(local->get());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    auto cache = store::open_cache_db_readonly_at(folder, dir.path + "/lib/vesk/sync.db");
    ASSERT_TRUE(cache);
    int found = 0;
    // The empty term list filters nothing out, so the count of 0 comes from the missing database
    // and not from the search.
    auto searched =
        store::for_each_newest_version(cache->get(), {"core"}, {}, [&](const auto&) { ++found; });
    ASSERT_TRUE(searched);
    EXPECT_EQ(found, 0);
    // Looks at the parent of `folder`, so even a half-made path, lib without vesk in it, would
    // fail the test.
    struct stat st;
    EXPECT_NE(stat((dir.path + "/lib").c_str(), &st), 0);
}

TEST_F(ReadOnlyOpen, AnExistingDatabaseIsReadInByteOrderAndCannotBeWritten) {
    {
        // The inner scope closes the writing handle before the file is opened read-only.
        auto db = store::open_local_db_at(folder, file);
        ASSERT_TRUE(db);
        for (const char* name : {"b", "B", "a", "\xC3\xA9"}) {
            ASSERT_TRUE(store::insert_package(db->get(), name, "1", "official"));
        }
    }
    auto db = store::open_local_db_readonly_at(folder, file);
    ASSERT_TRUE(db);
    auto listed = store::list_installed_by_name(db->get());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& package : *listed) names.push_back(package.name);
    // Byte order puts "B" (0x42) before "a" (0x61) and the two-byte letter starting with 0xC3
    // last; the rows went in as b, B, a.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
    EXPECT_FALSE(store::delete_package(db->get(), "a"));
    // The lookup itself succeeds and answers false: opening the database for writing and adding
    // packages has not made the ownership tables.
    auto tables = store::has_ownership_tables(db->get());
    ASSERT_TRUE(tables);
    EXPECT_FALSE(*tables);
}

TEST_F(ReadOnlyOpen, AFileThatIsNoDatabaseFailsWithTheOpenMessage) {
    std::filesystem::create_directories(folder);
    // The file exists and can be read, so the failure comes from its content and must not pass for
    // an empty database.
    test_support::write_file(file, std::string(4096, 'x'));
    auto db = store::open_local_db_readonly_at(folder, file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "ERROR: Unable to open SQLite database.");
    EXPECT_EQ(db.error().causes.size(), 1u);
}

TEST_F(ReadOnlyOpen, SearchKeepsNamesHoldingEveryTermAtTheirNewestVersion) {
    cache_rows({
        {"libFoo", "1.9", "core"},
        {"libFoo", "1.10", "core"},
        {"libfoo-dev", "2", "extra"},
        {"lib%x", "1", "core"},
        {"libax", "1", "core"},
        {"lib_x", "1", "core"},
        {"caf\xC3\xA9", "1", "core"},
        {"zlib", "1", "core"},
    });
    auto db = store::open_cache_db_readonly_at(folder, cache_file);
    ASSERT_TRUE(db);
    struct Case {
        std::vector<std::string> terms;
        std::vector<std::string> found;  // "name version" in core
    };
    // A name must hold every term somewhere, with ASCII case ignored and "%" and "_" taken
    // literally: as a wildcard, "b_" would also find libax. libfoo-dev never shows because it is
    // listed in extra alone. Versions compare as text, so 1.9 beats 1.10 ("9" is above "1"). Names
    // come in byte order, hence lib%x, libFoo, lib_x, libax.
    const Case cases[] = {
        {{"LIB"}, {"lib%x 1", "libFoo 1.9", "lib_x 1", "libax 1", "zlib 1"}},
        {{"lib", "OO"}, {"libFoo 1.9"}},
        {{"%"}, {"lib%x 1"}},
        {{"b_"}, {"lib_x 1"}},
        {{""}, {"caf\xC3\xA9 1", "lib%x 1", "libFoo 1.9", "lib_x 1", "libax 1", "zlib 1"}},
        // Only ASCII letters fold: the capital E acute is another text.
        {{"CAF\xC3\x89"}, {}},
        {{"CAF\xC3\xA9"}, {"caf\xC3\xA9 1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        auto searched = store::for_each_newest_version(
            db->get(), {"core"}, c.terms, [&](const store::CachedVersion& row) {
                found.push_back(row.name + " " + row.version);
            });
        ASSERT_TRUE(searched) << searched.error().message;
        EXPECT_EQ(found, c.found) << c.terms.front();
    }
}

TEST_F(ReadOnlyOpen, TheNewestVersionOfTheFirstListingRepositoryIsPicked) {
    cache_rows({
        {"a", "1.0", "core"},
        {"a", "2.0", "extra"},
        {"b", "3", "other"},
        {"b", "1", "extra"},
        {"c", "1", "other"},
        {"d", "1", "core"},
        {"d", "2", "core"},
        {"d", "1.5", "extra"},
    });
    auto db = store::open_cache_db_readonly_at(folder, cache_file);
    ASSERT_TRUE(db);
    struct Case {
        std::vector<std::string> repositories;
        std::vector<std::string> picked;  // "name version repository"
    };
    // The order of the repositories decides first, and versions are compared only inside the one
    // chosen. With core before extra, "a" is 1.0 although extra has 2.0, and "d" is 2, the higher
    // of core's two. "b" falls through to extra, and its version 3 in other is not considered.
    // Naming core twice must not report a package twice, and no repositories means no rows.
    const Case cases[] = {
        {{"core", "extra"}, {"a 1.0 core", "b 1 extra", "d 2 core"}},
        {{"extra", "core"}, {"a 2.0 extra", "b 1 extra", "d 1.5 extra"}},
        {{"extra"}, {"a 2.0 extra", "b 1 extra", "d 1.5 extra"}},
        {{"core", "core"}, {"a 1.0 core", "d 2 core"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> picked;
        auto searched = store::for_each_newest_version(
            db->get(), c.repositories, {}, [&](const store::CachedVersion& row) {
                picked.push_back(row.name + " " + row.version + " " + row.repository);
            });
        ASSERT_TRUE(searched) << searched.error().message;
        EXPECT_EQ(picked, c.picked) << ::testing::PrintToString(c.repositories);
    }
}

}  // namespace
}  // namespace vesk
