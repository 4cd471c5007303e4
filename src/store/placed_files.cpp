/*
 * Stores what each package placed on disk in two tables: one row per path, and one mark row per
 * package saying that its facts were recorded at all. The mark separates a package recorded with
 * no files, which reads as an empty list, from one never recorded, which reads as nullopt. Writers
 * change both tables and rely on the caller's transaction to keep them in step. Readers check the
 * mark first, then turn rows into facts through one shared column order.
 */
#include "store/placed_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/sqlite.hpp"

namespace vesk::store {
namespace {

// The columns from sha256 on may be NULL because a symbolic link fills only target and a regular
// file fills all but target. WITHOUT ROWID stores the rows in (name, path) order, which lets the
// prefix lookup read a range of paths directly.
constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS package_facts_recorded (\n"
    "    name TEXT PRIMARY KEY\n"
    ")",
    "CREATE TABLE IF NOT EXISTS package_file_facts (\n"
    "    name   TEXT NOT NULL,\n"
    "    path   TEXT NOT NULL,\n"
    "    kind   TEXT NOT NULL,\n"
    "    sha256 TEXT,\n"
    "    size   INTEGER,\n"
    "    mode   INTEGER,\n"
    "    uid    INTEGER,\n"
    "    gid    INTEGER,\n"
    "    target TEXT,\n"
    "    PRIMARY KEY (name, path)\n"
    ") WITHOUT ROWID",
};

// The array behind a namespace-scope list lives as long as the list.
const std::initializer_list<std::string_view> kTables = {"package_file_facts",
                                                         "package_facts_recorded"};

// Binds the nine columns of one fact; the ones a kind does not have stay NULL.
Result<void> bind_fact(sqlite3_stmt* stmt, std::string_view name, const system::PlacedFile& fact) {
    // The statement is reused for each fact. SQLite refuses to bind on a statement that was
    // stepped and not reset, and a reset alone keeps the old values: a symlink bound after a file
    // would inherit its hash, size and owner.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    auto text = [stmt](int index, std::string_view value) {
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so `name` and `fact`
        // must stay alive and unchanged until the statement has been stepped.
        return sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_STATIC);
    };
    const bool file = fact.kind == system::PlacedKind::file;
    // SQLITE_OK is 0, so the OR of the results stays 0 only when each bind succeeded. A mix of
    // several codes means nothing by itself, which is why the error text comes from the
    // connection.
    int rc = text(1, name) | text(2, fact.path) | text(3, file ? "file" : "symlink");
    if (file) {
        rc |= text(4, fact.sha256);
        rc |= sqlite3_bind_int64(stmt, 5, static_cast<sqlite3_int64>(fact.size));
        rc |= sqlite3_bind_int64(stmt, 6, fact.mode);
        rc |= sqlite3_bind_int64(stmt, 7, fact.uid);
        rc |= sqlite3_bind_int64(stmt, 8, fact.gid);
    } else {
        rc |= text(9, fact.target);
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt)));
    return {};
}

// Column numbers follow the SELECT lists of the two readers below: path, kind, sha256, size, mode,
// uid, gid, target. A change to either list has to be made here and in the other one too.
Result<system::PlacedFile> read_fact(sqlite3_stmt* stmt) {
    system::PlacedFile fact;
    auto path = column_text(stmt, 0);
    auto kind = column_view(stmt, 1);
    if (!path) return std::unexpected(path.error());
    if (!kind) return std::unexpected(kind.error());
    fact.path = std::move(*path);
    // Any kind other than "symlink" is read as a regular file, with `kind` left at its default.
    if (*kind == "symlink") {
        fact.kind = system::PlacedKind::symlink;
        auto target = column_text(stmt, 7);
        if (!target) return std::unexpected(target.error());
        fact.target = std::move(*target);
        return fact;
    }
    auto sha256 = column_text(stmt, 2);
    if (!sha256) return std::unexpected(sha256.error());
    fact.sha256 = std::move(*sha256);
    fact.size = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 3));
    fact.mode = static_cast<unsigned>(sqlite3_column_int64(stmt, 4));
    fact.uid = static_cast<unsigned>(sqlite3_column_int64(stmt, 5));
    fact.gid = static_cast<unsigned>(sqlite3_column_int64(stmt, 6));
    return fact;
}

// Whether `name` has recorded facts (false also when the tables are missing).
Result<bool> is_recorded(sqlite3* db, std::string_view name) {
    auto exist = has_tables(db, kTables);
    if (!exist || !*exist) return exist;
    auto marked = cached_statement(db, "SELECT 1 FROM package_facts_recorded WHERE name = ?1");
    if (!marked) return std::unexpected(marked.error());
    if (auto bound = bind_texts(marked->get(), {name}); !bound) {
        return std::unexpected(bound.error());
    }
    // The step result is the answer itself: true when the mark row exists, false when there is
    // none.
    return step(marked->get());
}

// Appends the facts of every row `stmt` (bound already) gives.
Result<void> read_facts(sqlite3_stmt* stmt, std::vector<system::PlacedFile>& facts) {
    // Appending rather than replacing lets recorded_files_under gather several prefixes in one
    // list.
    for (;;) {
        auto row = step(stmt);
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto fact = read_fact(stmt);
        if (!fact) return std::unexpected(fact.error());
        facts.push_back(std::move(*fact));
    }
}

}  // namespace

Result<void> create_placed_file_tables(sqlite3* db) {
    for (std::string_view sql : kCreateTables) {
        if (auto created = execute(db, sql); !created) return created;
    }
    return {};
}

Result<void> store_placed_files(sqlite3* db, std::string_view name,
                                const std::vector<system::PlacedFile>& facts) {
    if (auto created = create_placed_file_tables(db); !created) return created;
    // OR REPLACE below overwrites only paths that occur again, so without this delete the paths a
    // new version no longer places would keep their old facts.
    if (auto deleted = execute(db, "DELETE FROM package_file_facts WHERE name = ?1", {name});
        !deleted) {
        return deleted;
    }
    // Written even when `facts` is empty, so that the package still counts as recorded.
    if (auto marked =
            execute(db, "INSERT OR IGNORE INTO package_facts_recorded (name) VALUES (?1)", {name});
        !marked) {
        return marked;
    }
    auto insert = cached_statement(
        db,
        "INSERT OR REPLACE INTO package_file_facts (name, path, kind, sha256, size, mode, uid, "
        "gid, target) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& fact : facts) {
        if (auto bound = bind_fact(insert->get(), name, fact); !bound) return bound;
        // An INSERT gives no row, so only the error of the step matters here. If `facts` names a
        // path twice, the later entry wins.
        auto row = step(insert->get());
        if (!row) return std::unexpected(row.error());
    }
    return {};
}

Result<void> delete_placed_files(sqlite3* db, std::string_view name) {
    return read_if_present(db, kTables, [&]() -> Result<void> {
        for (std::string_view sql : {"DELETE FROM package_file_facts WHERE name = ?1",
                                     "DELETE FROM package_facts_recorded WHERE name = ?1"}) {
            if (auto deleted = execute(db, sql, {name}); !deleted) return deleted;
        }
        return {};
    });
}

Result<std::optional<std::vector<system::PlacedFile>>> recorded_placed_files(
    sqlite3* db, std::string_view name) {
    auto recorded = is_recorded(db, name);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded) return std::nullopt;
    auto stmt = cached_statement(db,
                                 "SELECT path, kind, sha256, size, mode, uid, gid, target FROM "
                                 "package_file_facts WHERE name = ?1 ORDER BY path");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), {name}); !bound) return std::unexpected(bound.error());
    std::vector<system::PlacedFile> facts;
    if (auto read = read_facts(stmt->get(), facts); !read) return std::unexpected(read.error());
    return std::optional(std::move(facts));
}

Result<std::optional<std::vector<system::PlacedFile>>> recorded_files_under(
    sqlite3* db, std::string_view name, const std::vector<std::string>& prefixes) {
    auto recorded = is_recorded(db, name);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded) return std::nullopt;
    // A range of the primary key per prefix: the prefix itself, then everything from
    // "prefix/" up to "prefix0" ('0' follows '/'), so only the rows below it are visited.
    auto stmt = cached_statement(db,
                                 "SELECT path, kind, sha256, size, mode, uid, gid, target FROM "
                                 "package_file_facts WHERE name = ?1 AND kind = 'file' AND "
                                 "(path = ?2 OR (path >= ?3 AND path < ?4)) ORDER BY path");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<system::PlacedFile> facts;
    // Trailing slashes are cut from the view only, not from the caller's string; the size check
    // leaves "/" whole.
    for (std::string_view prefix : prefixes) {
        while (prefix.size() > 1 && prefix.ends_with('/')) prefix.remove_suffix(1);
        // For "/etc" the range runs from "/etc/" up to but not including "/etc0": "/etc/passwd" is
        // inside, "/etc-old" sorts below it and "/etcetera" above. The root needs its own bounds,
        // since appending would give "//" and "/0".
        const std::string low = prefix == "/" ? "/" : fmt::format("{}/", prefix);
        const std::string high = prefix == "/" ? "0" : fmt::format("{}0", prefix);
        if (auto bound = bind_texts(stmt->get(), {name, prefix, low, high}); !bound) {
            return std::unexpected(bound.error());
        }
        if (auto read = read_facts(stmt->get(), facts); !read) return std::unexpected(read.error());
    }
    // Nested prefixes give a path twice.
    std::ranges::sort(facts, {}, &system::PlacedFile::path);
    // Each prefix gives its rows in order, but the joined list need not be, and unique drops only
    // neighbours, hence the sort before it. With "/etc" and "/etc/ssh", a file below the second is
    // read twice and kept once.
    const auto repeated = std::ranges::unique(facts, {}, &system::PlacedFile::path);
    facts.erase(repeated.begin(), repeated.end());
    return std::optional(std::move(facts));
}

}  // namespace vesk::store
