#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::store {
namespace {

class Sqlite : public ::testing::Test {
protected:
    Db db;

    void SetUp() override {
        auto opened = open(":memory:");
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
        ASSERT_TRUE(execute(db.get(), "CREATE TABLE a (repository TEXT, n)"));
        ASSERT_TRUE(execute(db.get(), "INSERT INTO a VALUES ('core', 7), ('odd', 'seven')"));
    }

    // The first `n` of `repository`, read as a 64-bit integer.
    Result<std::optional<std::int64_t>> find_n(std::string_view repository) {
        return find_row(db.get(), "SELECT n FROM a WHERE repository = ?1", {repository},
                        [](sqlite3_stmt* stmt) { return column_int64(stmt, 0); });
    }
};

TEST_F(Sqlite, ATableSetIsPresentOnlyWhenEveryTableIs) {
    EXPECT_EQ(has_tables(db.get(), {"a"}), true);
    EXPECT_EQ(has_tables(db.get(), {"a", "b"}), false);
    EXPECT_EQ(has_tables(db.get(), {"b", "a"}), false);
    ASSERT_TRUE(execute(db.get(), "CREATE TABLE b (x)"));
    EXPECT_EQ(has_tables(db.get(), {"b", "a"}), true);
    EXPECT_EQ(has_table(db.get(), "A b"), false);
}

TEST_F(Sqlite, AMissingTableReadsAsTheEmptyValueWithoutRunningTheReader) {
    int runs = 0;
    auto rows = read_if_present(db.get(), {"a", "missing"}, [&]() -> Result<std::vector<int>> {
        ++runs;
        return std::vector<int>{1};
    });
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    auto none = read_if_present(db.get(), {"missing"}, [&]() -> Result<std::optional<int>> {
        ++runs;
        return 1;
    });
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(runs, 0);

    auto read = read_if_present(db.get(), {"a"}, [&] { return find_n("core"); });
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, 7);
    auto failed = read_if_present(db.get(), {"a"}, [&]() -> Result<void> { return fail("x"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "x");
}

TEST_F(Sqlite, FindRowMapsTheRowOfItsParameterOrGivesNone) {
    auto core = find_n("core");
    ASSERT_TRUE(core && *core) << (core ? "no row" : core.error().message);
    EXPECT_EQ(**core, 7);

    auto missing = find_n("extra");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // The mapping's failure is the answer: a text where an integer belongs.
    auto odd = find_n("odd");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "column 0 (n) holds text, not the expected type");

    auto bad_sql = find_row(db.get(), "SELECT n FROM nowhere WHERE repository = ?1", {"core"},
                            [](sqlite3_stmt* stmt) { return column_int64(stmt, 0); });
    ASSERT_FALSE(bad_sql);
    EXPECT_EQ(bad_sql.error().message, "no such table: nowhere");
}

}  // namespace
}  // namespace vesk::store
