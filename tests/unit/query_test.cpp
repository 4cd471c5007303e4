// The query commands' own rules (path normalisation, name matching) and the read-only
// opening of the databases they read.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "commands/query/owner.hpp"
#include "commands/query/search.hpp"
#include "test_support.hpp"
#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"
#include "util/db/queries.hpp"

namespace vesk {
namespace {

using test_support::TempDir;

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

TEST(SearchTerms, MatchEveryTermWithAsciiLettersWithoutCase) {
    struct Case {
        std::string name;
        std::vector<std::string> terms;
        bool matches;
    };
    const Case cases[] = {
        {"libFoo", {"LIBF"}, true},
        {"libfoo", {"lib", "OO"}, true},
        {"libfoo", {"lib", "bar"}, false},
        {"x", {""}, true},
        {"Caf\xC3\xA9", {"CAF\xC3\xA9"}, true},
        // Only ASCII letters fold: the two-byte capital E acute is another text.
        {"caf\xC3\xA9", {"CAF\xC3\x89"}, false},
        {"a_b", {"A_B"}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lowered;
        for (const auto& term : c.terms) lowered.push_back(query::ascii_lower(term));
        EXPECT_EQ(query::matches_terms(c.name, lowered), c.matches) << c.name;
    }
}

class ReadOnlyOpen : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder = dir.path + "/lib/vesk";
    std::string file = folder + "/local.db";
};

TEST_F(ReadOnlyOpen, AMissingDatabaseReadsAsEmptyAndNothingIsCreated) {
    auto local = db::open_local_db_readonly_at(folder, file);
    ASSERT_TRUE(local) << local.error().message;
    auto listed = db::list_installed_by_name(local->get());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    auto cache = db::open_cache_db_readonly_at(folder, dir.path + "/lib/vesk/sync.db");
    ASSERT_TRUE(cache);
    auto newest = db::list_newest_versions(cache->get(), "core");
    ASSERT_TRUE(newest);
    EXPECT_TRUE(newest->empty());
    struct stat st;
    EXPECT_NE(stat((dir.path + "/lib").c_str(), &st), 0);
}

TEST_F(ReadOnlyOpen, AnExistingDatabaseIsReadInByteOrderAndCannotBeWritten) {
    {
        auto db = db::open_local_db_at(folder, file);
        ASSERT_TRUE(db);
        for (const char* name : {"b", "B", "a", "\xC3\xA9"}) {
            ASSERT_TRUE(db::insert_package(db->get(), name, "1", "official"));
        }
    }
    auto db = db::open_local_db_readonly_at(folder, file);
    ASSERT_TRUE(db);
    auto listed = db::list_installed_by_name(db->get());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& package : *listed) names.push_back(package.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
    EXPECT_FALSE(db::delete_package(db->get(), "a"));
    auto tables = db::has_ownership_tables(db->get());
    ASSERT_TRUE(tables);
    EXPECT_FALSE(*tables);
}

TEST_F(ReadOnlyOpen, AFileThatIsNoDatabaseFailsWithTheOpenMessage) {
    std::filesystem::create_directories(folder);
    test_support::write_file(file, std::string(4096, 'x'));
    auto db = db::open_local_db_readonly_at(folder, file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "ERROR: Unable to open SQLite database.");
    EXPECT_EQ(db.error().causes.size(), 1u);
}

}  // namespace
}  // namespace vesk
