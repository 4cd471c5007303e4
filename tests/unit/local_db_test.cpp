/*
 * Checks the database of installed packages in a temporary folder, and the SQLite wrapper beneath
 * it. The first fixture opens the database by its folder and file, then changes it through the
 * package functions and looks at the result with plain SQL, so that a fault in one is not hidden
 * by the other. Several tests place something unsuitable at the path first and check the error and
 * its causes. The second fixture opens an empty database directly and covers typed column reads,
 * binding and the reuse of statements.
 */
#include "store/local_db.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace vesk::store {
namespace {

using test_support::query;
using test_support::Rows;
using test_support::TempDir;
using test_support::write_file;

// A database file made by something other than vesk, prepared with `sql`.
void prepare_foreign_file(const std::string& file, const std::string& sql) {
    // Uses the plain open(), which lets the caller decide what tables the file holds. The handle
    // goes out of scope at the end, before the test opens the same file.
    auto db = open(file);
    ASSERT_TRUE(db) << db.error().message;
    query(db->get(), sql);
}

// Reduces packages to name and version in the order given, since the remaining fields are not
// compared.
std::vector<std::pair<std::string, std::string>> pairs(
    const std::vector<InstalledPackage>& packages) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : packages) out.emplace_back(p.name, p.version);
    return out;
}

class LocalDb : public ::testing::Test {
protected:
    TempDir tmp;
    // The folder lies several levels below the temporary one and does not exist yet, so opening
    // has to create the whole chain. A test that wants something there beforehand must create it
    // itself.
    std::string folder = tmp.path + "/var/lib/vesk";
    std::string file = folder + "/local.db";

    // GoogleTest's ASSERT macros need a function returning void, so a failure is recorded with
    // ADD_FAILURE and signalled by a null handle.
    Db open_ok() {
        auto db = open_local_db_at(folder, file);
        if (!db) {
            ADD_FAILURE() << db.error().message;
            return nullptr;
        }
        return std::move(*db);
    }
};

TEST_F(LocalDb, OpenCreatesFolderFileAndTheTableWithItsExactColumns) {
    Db db = open_ok();
    ASSERT_TRUE(db);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // cid, name, type, notnull, dflt_value, pk
    const Rows expected = {
        {"0", "name", "TEXT", "0", "<null>", "1"},
        {"1", "version", "TEXT", "1", "<null>", "0"},
        {"2", "origin", "TEXT", "1", "<null>", "0"},
        {"3", "installed_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"},
    };
    EXPECT_EQ(query(db.get(), "PRAGMA table_info(packages)"), expected);
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM packages"), (Rows{{"0"}}));
}

TEST_F(LocalDb, ReopeningKeepsTheRows) {
    {
        // The inner block ends this handle's life before the file is opened again, so the row can
        // come only from the file.
        Db db = open_ok();
        ASSERT_TRUE(insert_package(db.get(), "zlib", "1.3", "official"));
    }
    Db db = open_ok();
    ASSERT_TRUE(db);
    auto listed = list_installed(db.get());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(pairs(*listed), (decltype(pairs(*listed)){{"zlib", "1.3"}}));
}

TEST_F(LocalDb, CountIsZeroOrOne) {
    Db db = open_ok();
    ASSERT_TRUE(db);
    // Names are compared case-sensitively, as "Zlib" shows, and an unknown or empty name is a
    // count of 0, not an error.
    EXPECT_EQ(count_installed(db.get(), "zlib"), 0);
    ASSERT_TRUE(insert_package(db.get(), "zlib", "1.3", "official"));
    EXPECT_EQ(count_installed(db.get(), "zlib"), 1);
    EXPECT_EQ(count_installed(db.get(), "Zlib"), 0);
    EXPECT_EQ(count_installed(db.get(), ""), 0);
}

TEST_F(LocalDb, InsertReplacesTheWholeRowOfTheSameName) {
    Db db = open_ok();
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_package(db.get(), "zlib", "1.3", "official"));
    ASSERT_TRUE(insert_package(db.get(), "libc", "2.36", "official"));
    // Sets both rows to an old time. CURRENT_TIMESTAMP has a resolution of one second, so without
    // this step a fresh stamp might equal the first one and the replacement would go unnoticed.
    query(db.get(), "UPDATE packages SET installed_at = '2000-01-01 00:00:00'");

    ASSERT_TRUE(insert_package(db.get(), "zlib", "1.4", "elsewhere"));
    // The last two columns are tests, 1 for true: whether the stamp is still the old one, and
    // whether it has the date and time form. The untouched libc gives 1 and 1, the replaced zlib 0
    // and 1.
    const Rows rows = query(db.get(),
                            "SELECT name, version, origin, installed_at = '2000-01-01 00:00:00', "
                            "installed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                            "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM packages ORDER BY name");
    const Rows expected = {
        {"libc", "2.36", "official", "1", "1"},
        {"zlib", "1.4", "elsewhere", "0", "1"},  // stamped afresh
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(LocalDb, DeleteRemovesOnlyThatNameAndAMissingNameSucceeds) {
    Db db = open_ok();
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_package(db.get(), "zlib", "1.3", "official"));
    ASSERT_TRUE(insert_package(db.get(), "libc", "2.36", "official"));
    EXPECT_TRUE(delete_package(db.get(), "nosuch"));
    EXPECT_TRUE(delete_package(db.get(), "zlib"));
    // The second delete finds no row any more and must still succeed, so callers need not check
    // for the package first.
    EXPECT_TRUE(delete_package(db.get(), "zlib"));
    EXPECT_EQ(query(db.get(), "SELECT name FROM packages"), (Rows{{"libc"}}));
}

TEST_F(LocalDb, ListInstalledKeepsTableOrder) {
    Db db = open_ok();
    ASSERT_TRUE(db);
    auto empty = list_installed(db.get());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
    // The names are deliberately out of alphabetical order, so a listing sorted by name would fail
    // here.
    for (const char* name : {"zlib", "acl", "musl"}) {
        ASSERT_TRUE(insert_package(db.get(), name, std::string(name) + "-v", "official"));
    }
    auto listed = list_installed(db.get());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(pairs(*listed),
              (decltype(pairs(*listed)){{"zlib", "zlib-v"}, {"acl", "acl-v"}, {"musl", "musl-v"}}));
}

TEST_F(LocalDb, ListInstalledPassesOverRowsThatCannotBeRead) {
    // Only a file written by something else can hold these: the table has no NOT NULL and no
    // type affinity, so NULL, integers and raw bytes stay what they are.
    std::filesystem::create_directories(folder);
    // Seven rows go in and three come out. A NULL version, an integer version, a version that is
    // not valid UTF-8 and a NULL name each make their row unreadable. The good rows stand between
    // them, so stopping at the first bad row would lose b or c.
    prepare_foreign_file(file,
                         "CREATE TABLE packages (name TEXT PRIMARY KEY, version, origin, "
                         "installed_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                         "INSERT INTO packages (name, version, origin) VALUES "
                         "('a', '1', 'official'), ('nullv', NULL, 'official'), "
                         "('b', '2', 'official'), ('intv', 7, 'official'), "
                         "('badv', CAST(X'C0AF' AS TEXT), 'official'), (NULL, '9', 'x'), "
                         "('c', '3', 'official');");
    Db db = open_ok();
    ASSERT_TRUE(db);
    auto listed = list_installed(db.get());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(pairs(*listed), (decltype(pairs(*listed)){{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(LocalDb, AnExistingTableWithOtherColumnsIsLeftAloneAndStatementsFail) {
    std::filesystem::create_directories(folder);
    prepare_foreign_file(file,
                         "CREATE TABLE packages (id INTEGER PRIMARY KEY, label TEXT);"
                         "INSERT INTO packages (label) VALUES ('kept');");
    // The open succeeds because a table named packages exists, whatever its columns. The mismatch
    // shows up later, in the statements that use the missing columns, and their errors carry
    // SQLite's own text.
    Db db = open_ok();
    ASSERT_TRUE(db);
    const Rows columns = {{"id", "INTEGER"}, {"label", "TEXT"}};
    EXPECT_EQ(query(db.get(), "SELECT name, type FROM pragma_table_info('packages')"), columns);
    EXPECT_EQ(query(db.get(), "SELECT label FROM packages"), (Rows{{"kept"}}));

    auto count = count_installed(db.get(), "zlib");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message, "no such column: name");
    auto inserted = insert_package(db.get(), "zlib", "1.3", "official");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message, "table packages has no column named name");
    auto deleted = delete_package(db.get(), "zlib");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "no such column: name");
    auto listed = list_installed(db.get());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "no such column: name");
}

TEST_F(LocalDb, APlainFileAtTheFolderMakesTheOpenFail) {
    std::filesystem::create_directories(tmp.path + "/var/lib");
    // The folder's path exists, but as a file. The error comes from opening the database beneath
    // it and not from creating the folder, unlike in the next test.
    write_file(folder, "not a folder");
    auto db = open_local_db_at(folder, file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "ERROR: Unable to open SQLite database.");
    ASSERT_EQ(db.error().causes.size(), 1u);
    EXPECT_EQ(db.error().causes[0], "unable to open database file");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder));
}

TEST_F(LocalDb, APlainFileOnTheWayMakesTheFolderCreationFail) {
    // Here the plain file stands higher up, so the folders below it cannot be made and the failure
    // comes one step earlier, with the system's error as its cause.
    write_file(tmp.path + "/var", "not a folder");
    auto db = open_local_db_at(folder, file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "ERROR: Unable to create folder " + folder + ". Are you root ?");
    EXPECT_EQ(db.error().causes, std::vector<std::string>{"Not a directory"});
}

TEST_F(LocalDb, AFileThatIsNoDatabaseFailsAtTheTable) {
    std::filesystem::create_directories(folder);
    // SQLite does not look at a file's contents until they are first needed. The open itself
    // therefore passes, and creating the table is the first step to notice that this is no
    // database.
    write_file(file, std::string(4096, 'x'));
    auto db = open_local_db_at(folder, file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "ERROR: Unable to create 'packages' table.");
    EXPECT_EQ(db.error().causes, std::vector<std::string>{"file is not a database"});
}

TEST_F(LocalDb, ADatabaseFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    std::filesystem::create_directories(folder);
    // An empty file is a valid new database to SQLite, so the owner is the one thing left that can
    // make the open fail.
    write_file(file, "");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    auto db = open_local_db_at(folder, file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "ERROR: Refusing to use " + file + ": owned by uid 65534");
}

// The wrapper's checked reads and binding, which every statement above relies on.
class SqliteWrapper : public ::testing::Test {
protected:
    TempDir tmp;
    Db db;
    void SetUp() override {
        auto opened = open(tmp.path + "/t.db");
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }
};

// An SQL expression and whether its value may be read as text and as a 32-bit integer. Both are
// false for NULL, blobs, fractions and whatever is out of range or badly encoded.
struct ColumnCase {
    std::string expression;
    bool text_ok;
    bool int_ok;
};

TEST_F(SqliteWrapper, ColumnReadsAcceptOnlyTheirOwnTypeAndValidUtf8) {
    // The integer cases sit on both edges of the 32-bit range and one step beyond. The text '5' is
    // refused as a number, because the reads do not convert between types. In X'61ED' a valid
    // letter is followed by a lead byte with nothing after it.
    const ColumnCase cases[] = {
        {"'zlib'", true, false},
        {"''", true, false},
        {"'caf\xC3\xA9'", true, false},
        {"CAST(X'C0AF' AS TEXT)", false, false},
        {"CAST(X'61ED' AS TEXT)", false, false},
        {"NULL", false, false},
        {"42", false, true},
        {"-2147483648", false, true},
        {"2147483647", false, true},
        {"2147483648", false, false},
        {"-2147483649", false, false},
        {"1.5", false, false},
        {"X'00'", false, false},
        {"'5'", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        auto stmt = prepare(db.get(), "SELECT " + c.expression);
        ASSERT_TRUE(stmt) << stmt.error().message;
        // The result must be a success that holds true, meaning a row is ready. The column reads
        // below need that row.
        ASSERT_EQ(step(stmt->get()), true);
        auto text = column_text(stmt->get(), 0);
        EXPECT_EQ(text.has_value(), c.text_ok) << (text ? *text : text.error().message);
        auto number = column_int32(stmt->get(), 0);
        EXPECT_EQ(number.has_value(), c.int_ok);
    }
}

TEST_F(SqliteWrapper, ColumnReadsReturnTheValues) {
    auto stmt = prepare(db.get(), "SELECT 'caf\xC3\xA9', CAST('a' || X'00' || 'b' AS TEXT), -7");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(step(stmt->get()), true);
    EXPECT_EQ(column_text(stmt->get(), 0), "caf\xC3\xA9");
    // The NUL in the middle must not cut the text short, so both sides are compared by their
    // length of 3 bytes.
    EXPECT_EQ(column_text(stmt->get(), 1), std::string("a\0b", 3));
    EXPECT_EQ(column_int32(stmt->get(), 2), -7);
}

TEST_F(SqliteWrapper, AWrongNumberOfValuesFailsWithoutRunning) {
    ASSERT_TRUE(execute(db.get(), "CREATE TABLE t (a TEXT, b TEXT)"));
    // One value too few, then one too many. SQLite itself would treat an unbound parameter as NULL
    // and insert the row, so the empty table below shows that the count is checked before the
    // statement runs.
    EXPECT_FALSE(execute(db.get(), "INSERT INTO t VALUES (?1, ?2)", {"x"}));
    EXPECT_FALSE(execute(db.get(), "INSERT INTO t VALUES (?1, ?2)", {"x", "y", "z"}));
    EXPECT_EQ(query(db.get(), "SELECT COUNT(*) FROM t"), (Rows{{"0"}}));
    EXPECT_TRUE(execute(db.get(), "INSERT INTO t VALUES (?1, ?2)", {"x", "y"}));
    EXPECT_EQ(query(db.get(), "SELECT a, b, typeof(a) FROM t"), (Rows{{"x", "y", "text"}}));
}

TEST_F(SqliteWrapper, AChangeStatementThatYieldsARowFails) {
    // execute() is for statements that change something. A row coming back means that the wrong
    // kind of statement was passed, and it is reported as a failure instead of being dropped.
    EXPECT_FALSE(execute(db.get(), "SELECT 1"));
}

TEST_F(SqliteWrapper, APreparedChangeRunsAgainWithNewValues) {
    ASSERT_TRUE(execute(db.get(), "CREATE TABLE t (a TEXT)"));
    auto stmt = prepare(db.get(), "INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(stmt);
    // The same prepared statement runs three times. Each run has to start afresh with its own
    // value, or the later rows would be missing or repeat the first.
    for (const char* value : {"one", "two", "three"}) EXPECT_TRUE(execute(stmt->get(), {value}));
    EXPECT_EQ(query(db.get(), "SELECT a FROM t"), (Rows{{"one"}, {"two"}, {"three"}}));
}

// Statements are prepared once and kept; a kept statement must still let go of the file
// after each use, or every other connection would wait for this one to close.
TEST_F(LocalDb, ReusedStatementsReleaseTheFileAfterEachUse) {
    Db db = open_ok();
    ASSERT_TRUE(db);
    auto other = open(file);
    ASSERT_TRUE(other) << other.error().message;
    // With no waiting time, a lock still held by the first connection makes the other one fail at
    // once instead of being hidden by a delay.
    sqlite3_busy_timeout(other->get(), 0);
    // The name "a" comes twice so that the statements also run again with a value used before. Its
    // first row has been deleted by the other connection by then, so the count goes from 0 to 1
    // again.
    for (const char* name : {"a", "b", "a"}) {
        ASSERT_TRUE(insert_package(db.get(), name, "1", "official"));
        auto count = count_installed(db.get(), name);
        ASSERT_TRUE(count) << count.error().message;
        EXPECT_EQ(*count, 1);
        auto written = execute(other->get(), "DELETE FROM packages WHERE name = ?1", {name});
        ASSERT_TRUE(written) << written.error().message;
        // The first connection must see the other's delete. An error turns into -1, so it cannot
        // pass for a count of 0.
        EXPECT_EQ(count_installed(db.get(), name).value_or(-1), 0);
    }
}

}  // namespace
}  // namespace vesk::store
