/*
 * Opens the database of installed packages and reads, writes and deletes the rows of its
 * `packages` table. The four openers share one description of the file, so the writable and the
 * read-only ones agree on table, layout and messages. The row functions take an open connection
 * and start no transaction, which lets a caller group them with other writes in a transaction of
 * its own.
 */
#include "store/local_db.hpp"

#include <fmt/format.h>

#include "system/paths.hpp"
#include "system/relocation.hpp"

namespace vesk::store {

namespace {

// `table` and the name inside `create_table` must stay the same. `installed_at` has a default,
// which insert_package relies on when it gets no time.
DatabaseFile local_db_file(const std::string& folder, const std::string& file) {
    return {
        .folder = folder,
        .file = file,
        .table = "packages",
        .folder_error = fmt::format("ERROR: Unable to create folder {}. Are you root ?", folder),
        .open_error = "ERROR: Unable to open SQLite database.",
        .create_table =
            "CREATE TABLE IF NOT EXISTS packages (\n"
            "    name TEXT PRIMARY KEY,\n"
            "    version TEXT NOT NULL,\n"
            "    origin TEXT NOT NULL,\n"
            "    installed_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
            ")",
        .table_error = "ERROR: Unable to create 'packages' table.",
    };
}

}  // namespace

Result<Db> open_local_db_at(const std::string& folder, const std::string& file) {
    return open_database(local_db_file(folder, file));
}

Result<Db> open_local_db_readonly_at(const std::string& folder, const std::string& file) {
    return open_database_readonly(local_db_file(folder, file));
}

Result<Db> open_local_db_readonly(const system::Root& root) {
    const std::string file = system::database_to_read(root, system::kLocalDb);
    // The folder is the path up to its last slash: "/var/lib/vesk/local.db" gives "/var/lib/vesk".
    // It is taken from the file actually chosen, as that may be the old place and not
    // kLocalDbFolder.
    return open_local_db_readonly_at(file.substr(0, file.rfind('/')), file);
}

Result<Db> open_local_db(const system::Root& root) {
    return open_local_db_at(root.at(system::kLocalDbFolder), root.at(system::kLocalDb));
}

Result<std::int32_t> count_installed(sqlite3* db, std::string_view name) {
    auto stmt = cached_statement(db, "SELECT COUNT(*) FROM packages WHERE name = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), {name}); !bound) return std::unexpected(bound.error());
    auto row = step(stmt->get());
    if (!row) return std::unexpected(row.error());
    // COUNT(*) without GROUP BY yields a row even when nothing matches, so a missing row is an
    // error and not a count of 0.
    if (!*row) return fail("the count returned no row");
    return column_int32(stmt->get(), 0);
}

Result<std::optional<std::string>> find_installed_version(sqlite3* db, std::string_view name) {
    auto stmt = cached_statement(db, "SELECT version FROM packages WHERE name = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), {name}); !bound) return std::unexpected(bound.error());
    auto row = step(stmt->get());
    if (!row) return std::unexpected(row.error());
    // No row means not installed, which is a result of its own and not a failure.
    if (!*row) return std::nullopt;
    auto version = column_text(stmt->get(), 0);
    if (!version) return std::unexpected(version.error());
    return std::optional(std::move(*version));
}

Result<void> insert_package(sqlite3* db, std::string_view name, std::string_view version,
                            std::string_view origin, std::optional<std::string_view> installed_at) {
    if (installed_at) {
        return execute(db,
                       "INSERT OR REPLACE INTO packages (name, version, origin, installed_at) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       {name, version, origin, *installed_at});
    }
    // REPLACE deletes the earlier row before it inserts, so leaving out `installed_at` does not
    // keep the old time: the column takes its default, the current time.
    return execute(db,
                   "INSERT OR REPLACE INTO packages (name, version, origin) VALUES (?1, ?2, ?3)",
                   {name, version, origin});
}

Result<void> delete_package(sqlite3* db, std::string_view name) {
    return execute(db, "DELETE FROM packages WHERE name = ?1", {name});
}

Result<std::vector<InstalledPackage>> list_installed(sqlite3* db) {
    auto stmt = prepare(db, "SELECT name, version FROM packages");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<InstalledPackage> rows;
    // `first` tells a listing that could not start, which is an error, from one that broke off
    // later, which returns the rows gathered so far. Callers therefore cannot tell a shortened
    // list from a complete one.
    for (bool first = true;; first = false) {
        auto row = step(stmt->get());
        if (!row) {
            if (first) return std::unexpected(row.error());
            break;
        }
        if (!*row) break;
        auto name = column_text(stmt->get(), 0);
        auto version = column_text(stmt->get(), 1);
        // Both columns must be readable; a row with a NULL version, say, is left out and the loop
        // goes on to the next.
        if (name && version) rows.push_back({std::move(*name), std::move(*version)});
    }
    return rows;
}

}  // namespace vesk::store
