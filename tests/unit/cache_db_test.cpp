#include "store/cache_db.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/trust.hpp"
#include "test_support.hpp"

namespace vesk::store {
namespace {

using test_support::query;
using test_support::Rows;
using test_support::TempDir;
using test_support::write_file;

using Names = std::vector<std::string>;

// The record as one comparable row: name, version, hash, url, then each depends name.
std::vector<std::string> flat(const PackageRecord& r) {
    // The four fixed fields come first and the dependencies follow, so comparing two flat records
    // also checks the number and order of the dependencies.
    std::vector<std::string> out = {r.name, r.version, r.hash, r.url};
    out.insert(out.end(), r.depends.begin(), r.depends.end());
    return out;
}

class CacheDb : public ::testing::Test {
protected:
    // The paths build on one another, so the declaration order matters. As the last member, db is
    // destroyed first, before the temporary folder it lives in.
    TempDir tmp;
    std::string folder = tmp.path + "/var/cache/vesk";
    std::string file = folder + "/sync.db";
    Db db;

    void SetUp() override {
        // Neither folder nor file exists yet, so opening has to create both. A fatal failure here
        // makes GoogleTest skip the test's body, so the tests can rely on db being open.
        auto opened = open_cache_db_at(folder, file);
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }

    // A fatal assertion in a helper leaves the helper but not the calling test. The url is derived
    // from name and version, so zlib 1.3 ends in zlib-1.3.tar.zst and a test can tell from it
    // which row was read.
    void store(const std::string& name, const std::string& version, const std::string& repository,
               const std::string& hash = "h", const std::string& depends = "") {
        auto stmt = prepare_store_version(db.get());
        ASSERT_TRUE(stmt) << stmt.error().message;
        auto stored =
            store_version(stmt->get(), name, version, hash,
                          "http://r/" + name + "-" + version + ".tar.zst", repository, depends);
        ASSERT_TRUE(stored) << stored.error().message;
    }

    // The version the newest lookup yields, "<none>" for no row.
    std::string newest(const std::string& name, const std::string& repository,
                       formats::VersionOrder order = formats::VersionOrder::text) {
        // The outer value tells whether the query worked, the inner one whether a row matched. A
        // failed query is recorded as a test failure and still returns text, so the caller's
        // comparison can run.
        auto found = find_newest_version(db.get(), name, repository, order);
        if (!found) {
            ADD_FAILURE() << found.error().message;
            return "<error>";
        }
        return *found ? (*found)->version : "<none>";
    }

    std::string available(const std::string& name, const Names& repositories,
                          formats::VersionOrder order = formats::VersionOrder::text) {
        auto found = find_available_version(db.get(), name, repositories, order);
        if (!found) {
            ADD_FAILURE() << found.error().message;
            return "<error>";
        }
        return found->value_or("<none>");
    }
};

TEST_F(CacheDb, OpenCreatesFolderFileAndTheTableWithItsExactColumns) {
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // cid, name, type, notnull, dflt_value, pk (position in the key)
    const Rows expected = {
        {"0", "name", "TEXT", "1", "<null>", "1"},
        {"1", "version", "TEXT", "1", "<null>", "2"},
        {"2", "hash", "TEXT", "1", "<null>", "0"},
        {"3", "url", "TEXT", "1", "<null>", "0"},
        {"4", "repository", "TEXT", "1", "<null>", "3"},
        {"5", "depends", "TEXT", "1", "''", "0"},
    };
    // The last column of the expected rows gives the position in the primary key: name 1, version
    // 2, repository 3. The key thus allows the same version once per repository. The depends
    // column alone has a default, the empty text.
    EXPECT_EQ(query(db.get(), "PRAGMA table_info(repo_cache)"), expected);
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM repo_cache"), (Rows{{"0"}}));
}

TEST_F(CacheDb, ReopeningKeepsTheRows) {
    store("zlib", "1.3", "core");
    // Dropping the connection first means the row found afterwards has to come from the file, and
    // that opening again did not recreate the table.
    db.reset();
    auto reopened = open_cache_db_at(folder, file);
    ASSERT_TRUE(reopened) << reopened.error().message;
    db = std::move(*reopened);
    EXPECT_EQ(newest("zlib", "core"), "1.3");
}

TEST_F(CacheDb, TheStoreStatementHasItsFixedText) {
    auto stmt = prepare_store_version(db.get());
    ASSERT_TRUE(stmt);
    // sqlite3_sql returns the text the statement was prepared from, with its parameters still
    // unbound as ?1 to ?6.
    const std::string sql = sqlite3_sql(stmt->get());
    const std::string head =
        "INSERT OR REPLACE INTO repo_cache (name, version, hash, url, repository, depends)\n";
    EXPECT_TRUE(sql.starts_with(head)) << sql;
    EXPECT_TRUE(sql.ends_with("VALUES (?1, ?2, ?3, ?4, ?5, ?6)")) << sql;
    // Nothing but spaces may stand between the column list and VALUES. Both sides are offsets
    // after the head: with four spaces of indent, the first non-space and VALUES are both at 4.
    EXPECT_EQ(sql.substr(head.size()).find_first_not_of(' '), sql.find("VALUES") - head.size())
        << sql;
}

TEST_F(CacheDb, StoringTheSameVersionTwiceKeepsOneRowWithTheSecondValues) {
    store("zlib", "1.3", "core", "aaaa", "libc");
    store("zlib", "1.3", "core", "bbbb", "libc,musl");
    // The query has no filter, so a leftover row from the first store would fail the comparison
    // too. The second store shares name, version and repository with the first and therefore
    // replaces its hash and depends.
    EXPECT_EQ(query(db.get(),
                    "SELECT name, version, hash, url, repository, depends FROM "
                    "repo_cache"),
              (Rows{{"zlib", "1.3", "bbbb", "http://r/zlib-1.3.tar.zst", "core", "libc,musl"}}));
}

TEST_F(CacheDb, EachRepositorySeesOnlyItsOwnRowOfTheSameVersion) {
    store("zlib", "1.3", "core", "from-core", "libc");
    store("zlib", "1.3", "extra", "from-extra", "");
    // The rows differ in repository alone, which is part of the key, so storing the second does
    // not replace the first.
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM repo_cache"), (Rows{{"2"}}));
    for (const char* repository : {"core", "extra"}) {
        SCOPED_TRACE(repository);
        const std::string hash = std::string("from-") + repository;
        auto newest_row = find_newest_version(db.get(), "zlib", repository);
        ASSERT_TRUE(newest_row && *newest_row);
        EXPECT_EQ((*newest_row)->hash, hash);
        auto exact_row = find_exact_version(db.get(), "zlib", "1.3", repository);
        ASSERT_TRUE(exact_row && *exact_row);
        EXPECT_EQ((*exact_row)->hash, hash);
    }
}

TEST_F(CacheDb, NewestIsTheGreatestVersionTextOfThatRepository) {
    store("foo", "1.10", "core");
    store("foo", "1.9", "core");
    store("bar", "10.0", "core");
    store("bar", "9.0", "core");
    store("foo", "2.0", "extra");
    store("baz", "1.0", "core");
    store("baz", "1.0-r1", "core");
    // Text order compares character by character: "1.10" and "1.9" first differ at '1' against
    // '9', so 1.9 wins, and 9.0 beats 10.0 the same way. A text that extends another is greater,
    // so 1.0-r1 beats 1.0. The 2.0 stored for extra must not show up in core.
    EXPECT_EQ(newest("foo", "core"), "1.9");
    EXPECT_EQ(newest("bar", "core"), "9.0");
    EXPECT_EQ(newest("foo", "extra"), "2.0");
    EXPECT_EQ(newest("baz", "core"), "1.0-r1");
}

TEST_F(CacheDb, TheNaturalOrderComparesDigitsAsNumbersInBothLookups) {
    for (const char* version : {"1.9", "1.10", "1.10-rc2", "1.2"}) store("foo", version, "core");
    store("foo", "10.0", "extra");
    store("foo", "9.0", "extra");
    const auto natural = formats::VersionOrder::natural;
    // Read as numbers, 10 is above 9 and 2, which leaves 1.10 and 1.10-rc2; the one with the
    // suffix ranks higher.
    EXPECT_EQ(newest("foo", "core", natural), "1.10-rc2");
    EXPECT_EQ(newest("foo", "extra", natural), "10.0");
    EXPECT_EQ(available("foo", {"core", "extra"}, natural), "1.10-rc2");
    EXPECT_EQ(available("foo", {"extra", "core"}, natural), "10.0");
    // The same rows without the order argument fall back to text order, where 9.0 is above 10.0.
    EXPECT_EQ(available("foo", {"extra", "core"}), "9.0");
    auto record = find_newest_version(db.get(), "foo", "core", natural);
    ASSERT_TRUE(record && *record);
    // The url shows that the whole record comes from the row of the chosen version, not just the
    // version text.
    EXPECT_EQ((*record)->url, "http://r/foo-1.10-rc2.tar.zst");
}

TEST_F(CacheDb, LookupsBuildTheWholeRecord) {
    store("app", "1.0", "core", "0123abcd", "libc,zlib@1.3");
    auto found = find_newest_version(db.get(), "app", "core");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(flat(**found),
              (Names{"app", "1.0", "0123abcd", "http://r/app-1.0.tar.zst", "libc", "zlib@1.3"}));
    auto exact = find_exact_version(db.get(), "app", "1.0", "core");
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ(flat(**exact), flat(**found));
}

TEST_F(CacheDb, ExactLookupTakesOnlyThatVersion) {
    store("foo", "1.9", "core", "h19");
    store("foo", "1.10", "core", "h110");
    auto old = find_exact_version(db.get(), "foo", "1.10", "core");
    ASSERT_TRUE(old && *old);
    EXPECT_EQ((*old)->version, "1.10");
    EXPECT_EQ((*old)->hash, "h110");
    // Near misses must not match: a shorter text, a longer one, one with a trailing space, and the
    // empty text, which is no wildcard. Each is a successful lookup without a row.
    for (const char* version : {"1.1", "1.100", "1.10 ", ""}) {
        auto missing = find_exact_version(db.get(), "foo", version, "core");
        ASSERT_TRUE(missing) << missing.error().message;
        EXPECT_FALSE(*missing) << version;
    }
    auto elsewhere = find_exact_version(db.get(), "foo", "1.10", "extra");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere);
}

TEST_F(CacheDb, NoRowIsNotAnError) {
    store("foo", "1.0", "core");
    EXPECT_EQ(newest("nosuch", "core"), "<none>");
    EXPECT_EQ(newest("foo", "extra"), "<none>");
    auto exact = find_exact_version(db.get(), "nosuch", "1.0", "core");
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_FALSE(*exact);
    EXPECT_EQ(available("nosuch", {"core", "extra"}), "<none>");
    // An empty repository list is valid input and finds nothing, even though foo is stored.
    EXPECT_EQ(available("foo", {}), "<none>");
}

TEST_F(CacheDb, AvailableVersionFollowsTheFirstRepositoryThatListsTheName) {
    store("foo", "1.0", "extra");
    store("foo", "1.5", "extra");
    store("foo", "1.10", "core");
    store("foo", "9.9", "retired");
    store("bar", "3.0", "extra");
    // The order of the list decides, not the greatest version overall: with core first the answer
    // is 1.10, with extra first it is 1.5, the greater of extra's two. A repository without the
    // name, such as testing, is passed over. The 9.9 in retired is ignored because no list names
    // it.
    EXPECT_EQ(available("foo", {"core", "extra"}), "1.10");
    EXPECT_EQ(available("foo", {"extra", "core"}), "1.5");
    EXPECT_EQ(available("foo", {"testing", "core"}), "1.10");
    EXPECT_EQ(available("bar", {"core", "extra"}), "3.0");
    EXPECT_EQ(available("foo", {"testing"}), "<none>");
}

TEST_F(CacheDb, AFailedColumnFailsTheLookupInsteadOfYieldingNoRow) {
    // A table written by something else, without NOT NULL, can hold what vesk never stores.
    db.reset();
    // The fixture's own table has NOT NULL columns, so the file has to go before a looser table
    // can be made under the same name.
    std::filesystem::remove(file);
    {
        auto raw = open(file);
        ASSERT_TRUE(raw);
        // The columns have no declared type, so SQLite keeps the values as given: 5 stays an
        // integer and the byte FF becomes text that is not valid UTF-8. Every row breaks one
        // column that a record needs.
        query(raw->get(),
              "CREATE TABLE repo_cache (name, version, hash, url, repository, depends);"
              "INSERT INTO repo_cache VALUES ('nullhash', '1', NULL, 'u', 'core', ''),"
              " ('intdeps', '1', 'h', 'u', 'core', 5),"
              " ('baddeps', '1', 'h', 'u', 'core', CAST(X'FF' AS TEXT)),"
              " ('nullversion', NULL, 'h', 'u', 'core', '')");
    }
    auto reopened = open_cache_db_at(folder, file);
    ASSERT_TRUE(reopened) << reopened.error().message;
    db = std::move(*reopened);
    // The damage sits in hash or depends, so the row matches by name, version and repository and
    // fails while the record is built. Reporting "no row" instead would hide it from the caller.
    for (const char* name : {"nullhash", "intdeps", "baddeps"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find_newest_version(db.get(), name, "core"));
        EXPECT_FALSE(find_exact_version(db.get(), name, "1", "core"));
    }
    // Both lookups have to produce a version from this row, so a NULL there must be an error, not
    // an absent package.
    EXPECT_FALSE(find_newest_version(db.get(), "nullversion", "core"));
    EXPECT_FALSE(find_available_version(db.get(), "nullversion", {"core"}));
}

struct SplitCase {
    std::string text;
    Names names;
};

TEST(CacheDepends, SplitsAtEveryCommaKeepingEmptyPiecesAndSpaces) {
    // Text with n commas gives n + 1 pieces, so "," gives two empty ones. The exception is the
    // empty text, which gives no piece at all, so a package without dependencies gets an empty
    // list. Spaces stay in the pieces.
    const SplitCase cases[] = {
        {"", {}},
        {"libc", {"libc"}},
        {"libc,zlib", {"libc", "zlib"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",a", {"", "a"}},
        {",", {"", ""}},
        {"a, b", {"a", " b"}},
        {" a ,b ", {" a ", "b "}},
        {"zlib@1.3,libc@", {"zlib@1.3", "libc@"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_depends(c.text), c.names) << "[" << c.text << "]";
}

class CacheDbOpen : public ::testing::Test {
protected:
    TempDir tmp;
    std::string folder = tmp.path + "/var/cache/vesk";
    std::string file = folder + "/sync.db";
};

TEST_F(CacheDbOpen, APlainFileAtTheFolderMakesTheOpenFail) {
    std::filesystem::create_directories(tmp.path + "/var/cache");
    write_file(folder, "not a folder");
    auto db = open_cache_db_at(folder, file);
    ASSERT_FALSE(db);
    // With a plain file at the folder's own path, the failure is reported by the database open and
    // carries SQLite's text as its cause.
    EXPECT_EQ(db.error().message, "ERROR: Unable to open SQLite cache database");
    EXPECT_EQ(db.error().causes, Names{"unable to open database file"});
}

TEST_F(CacheDbOpen, APlainFileOnTheWayMakesTheFolderCreationFail) {
    std::filesystem::create_directories(tmp.path + "/var");
    write_file(tmp.path + "/var/cache", "not a folder");
    auto db = open_cache_db_at(folder, file);
    ASSERT_FALSE(db);
    // Here the plain file is a parent of the folder, so creating the folder fails first, with the
    // system's error text as the cause and the folder's path in the message.
    EXPECT_EQ(db.error().message,
              "ERROR: Unable to create cache folder " + folder + ". Are you root ?");
    EXPECT_EQ(db.error().causes, Names{"Not a directory"});
}

TEST_F(CacheDbOpen, AFileThatIsNoDatabaseFailsAtTheTable) {
    std::filesystem::create_directories(folder);
    write_file(file, std::string(4096, 'x'));
    auto db = open_cache_db_at(folder, file);
    ASSERT_FALSE(db);
    // SQLite does not check a file's content when opening it. The first statement that needs the
    // file does, which here is the creation of the table, so the error names that step.
    EXPECT_EQ(db.error().message, "ERROR: Unable to create 'repo_cache' table.");
    EXPECT_EQ(db.error().causes, Names{"file is not a database"});
}

TEST_F(CacheDbOpen, AnExistingTableWithOtherColumnsIsLeftAlone) {
    std::filesystem::create_directories(folder);
    {
        auto raw = open(file);
        ASSERT_TRUE(raw);
        query(raw->get(), "CREATE TABLE repo_cache (pkg TEXT)");
    }
    auto db = open_cache_db_at(folder, file);
    // Opening neither checks nor rebuilds an existing repo_cache, so it succeeds on a table with a
    // foreign layout. The mismatch surfaces at the first lookup, as SQLite's own message.
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(query(db->get(), "SELECT name FROM pragma_table_info('repo_cache')"),
              (Rows{{"pkg"}}));
    auto found = find_newest_version(db->get(), "zlib", "core");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "no such column: name");
}

}  // namespace
}  // namespace vesk::store

namespace vesk::store {
namespace {

TEST_F(CacheDb, TrustStateIsAbsentUntilStoredAndReplacedOrForgottenPerRepository) {
    // No table yet: nothing is trusted, and forgetting creates nothing.
    auto none = find_trust(db.get(), "core");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    ASSERT_TRUE(forget_trust(db.get(), "core"));
    // Looking in sqlite_master proves that neither the lookup nor the forgetting created the table
    // as a side effect.
    EXPECT_TRUE(
        query(db.get(), "SELECT name FROM sqlite_master WHERE name = 'repo_trust'").empty());

    // The serial and both times are above 4294967295 or close to it, beyond a signed 32-bit
    // integer, so storing or reading them through such a type would change them and fail the
    // checks below.
    const TrustState core{"core",     "0123456789abcdef", 5000000000,
                          4000000000, 4100000000,         std::string(64, 'a')};
    ASSERT_TRUE(store_trust(db.get(), core));
    ASSERT_TRUE(store_trust(db.get(), TrustState{"extra", "k2", 1, 2, 3, "d"}));
    TrustState newer = core;
    newer.serial = 5000000001;
    // This differs from the first state in its serial alone. The repository identifies the row, so
    // it replaces the stored state instead of adding a second one.
    ASSERT_TRUE(store_trust(db.get(), newer));

    auto found = find_trust(db.get(), "core");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->serial, 5000000001);
    EXPECT_EQ((*found)->created, 4000000000);
    EXPECT_EQ((*found)->expires, 4100000000);
    EXPECT_EQ((*found)->key_id, core.key_id);
    EXPECT_EQ((*found)->index_sha256, core.index_sha256);

    ASSERT_TRUE(forget_trust(db.get(), "core"));
    EXPECT_FALSE(*find_trust(db.get(), "core"));
    // Forgetting is limited to the named repository: extra's state has to survive the removal of
    // core's.
    EXPECT_TRUE(*find_trust(db.get(), "extra"));
    // repo_cache keeps its own declaration.
    EXPECT_EQ(query(db.get(), "SELECT count(*) FROM pragma_table_info('repo_cache')"), Rows{{"6"}});
}

}  // namespace
}  // namespace vesk::store
