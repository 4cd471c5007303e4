/*
 * Keeps the packages that repositories offer in the repo_cache table and answers lookups on it.
 * The open functions pass one description of the file and table to the database helpers, for
 * writing or for reading. Rows go in through a statement from prepare_store_version, run by
 * store_version. The finders that return a whole record share query_record, which reads the first
 * row and then adds the relations cached for that name and version. Relations are kept apart from
 * these rows, so the delete functions clear both.
 */
#include "store/cache_db.hpp"

#include <fmt/format.h>

#include "system/paths.hpp"
#include "system/relocation.hpp"

namespace vesk::store {
namespace {

// Reads columns by position, so each SELECT given to query_record has to name them in this order:
// name, version, hash, url, depends.
Result<PackageRecord> read_record(sqlite3_stmt* stmt) {
    PackageRecord record;
    auto depends = column_text(stmt, 4);
    if (!depends) return std::unexpected(depends.error());
    record.depends = split_depends(*depends);
    std::string* fields[] = {&record.name, &record.version, &record.hash, &record.url};
    for (int i = 0; i < 4; ++i) {
        auto text = column_text(stmt, i);
        if (!text) return std::unexpected(text.error());
        *fields[i] = std::move(*text);
    }
    return record;
}

// The first row of `sql` (bound to `params`, the repository second) with the relations its
// repository lists for it.
Result<std::optional<PackageRecord>> query_record(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<std::string_view> params) {
    auto stmt = cached_statement(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), params); !bound) {
        return std::unexpected(bound.error());
    }
    auto row = step(stmt->get());
    if (!row) return std::unexpected(row.error());
    // No matching row is a normal result, told apart from an SQLite error by the empty optional.
    if (!*row) return std::nullopt;
    auto record = read_record(stmt->get());
    if (!record) return std::unexpected(record.error());
    // The repository is taken from the second parameter because the row read does not include it.
    // A params list with fewer than two items would be read past its end.
    auto relations = cached_relations(db, *(params.begin() + 1), record->name, record->version);
    if (!relations) return std::unexpected(relations.error());
    record->relations = std::move(*relations);
    return std::optional(std::move(*record));
}

// Describes the database for both ways of opening it. The primary key lets several versions of a
// name, and the same version from several repositories, stand side by side.
DatabaseFile cache_db_file(const std::string& folder, const std::string& file) {
    return {
        .folder = folder,
        .file = file,
        .table = "repo_cache",
        .folder_error =
            fmt::format("ERROR: Unable to create cache folder {}. Are you root ?", folder),
        .open_error = "ERROR: Unable to open SQLite cache database",
        .create_table =
            "CREATE TABLE IF NOT EXISTS repo_cache (\n"
            "    name TEXT NOT NULL,\n"
            "    version TEXT NOT NULL,\n"
            "    hash TEXT NOT NULL,\n"
            "    url TEXT NOT NULL,\n"
            "    repository TEXT NOT NULL,\n"
            "    depends TEXT NOT NULL DEFAULT '',\n"
            "    PRIMARY KEY (name, version, repository)\n"
            ")",
        .table_error = "ERROR: Unable to create 'repo_cache' table.",
    };
}

}  // namespace

Result<Db> open_cache_db_at(const std::string& folder, const std::string& file) {
    return open_database(cache_db_file(folder, file));
}

Result<Db> open_cache_db_readonly_at(const std::string& folder, const std::string& file) {
    return open_database_readonly(cache_db_file(folder, file));
}

Result<Db> open_cache_db_readonly(const system::Root& root) {
    const std::string file = system::database_to_read(root, system::kCacheDb);
    // The folder is whatever precedes the last slash of the path chosen: "/a/b/c.db" gives "/a/b".
    return open_cache_db_readonly_at(file.substr(0, file.rfind('/')), file);
}

Result<Db> open_cache_db(const system::Root& root) {
    return open_cache_db_at(root.at(system::kCacheDbFolder), root.at(system::kCacheDb));
}

// An empty text gives no names, not one empty name. Otherwise each comma separates two items,
// taken as they are: "a,b" gives "a" and "b", and "a,,b" has an empty name in the middle.
std::vector<std::string> split_depends(std::string_view text) {
    std::vector<std::string> names;
    if (text.empty()) return names;
    for (;;) {
        const std::size_t comma = text.find(',');
        // On the last item comma is npos, and substr then takes all that is left.
        names.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return names;
}

// Prepared apart from store_version so that one statement can serve many rows. A row with the same
// name, version and repository is replaced, not reported as a conflict.
Result<Stmt> prepare_store_version(sqlite3* db) {
    return prepare(db,
                   "INSERT OR REPLACE INTO repo_cache (name, version, hash, url, repository, "
                   "depends)\n            VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
}

// The texts are bound in the order ?1 to ?6 of the statement from prepare_store_version, which
// stmt has to be.
Result<void> store_version(sqlite3_stmt* stmt, std::string_view name, std::string_view version,
                           std::string_view hash, std::string_view url, std::string_view repository,
                           std::string_view depends) {
    return execute(stmt, {name, version, hash, url, repository, depends});
}

// The order decides what newest means. Compared as plain text, "1.9" ranks above "1.10" because
// '9' is greater than '1'. The natural order needs the vesk_natural collation on the connection,
// or preparing the query fails.
Result<std::optional<PackageRecord>> find_newest_version(sqlite3* db, std::string_view name,
                                                         std::string_view repository,
                                                         formats::VersionOrder order) {
    if (order == formats::VersionOrder::natural) {
        return query_record(db,
                            "SELECT name, version, hash, url, depends FROM repo_cache WHERE name = "
                            "?1 AND repository = ?2 ORDER BY version COLLATE vesk_natural DESC "
                            "LIMIT 1",
                            {name, repository});
    }
    return query_record(db,
                        "SELECT name, version, hash, url, depends FROM repo_cache WHERE name = "
                        "?1 AND repository = ?2 ORDER BY version DESC LIMIT 1",
                        {name, repository});
}

// The version is bound last, as ?3, because query_record expects the repository second. The
// primary key allows one match at most.
Result<std::optional<PackageRecord>> find_exact_version(sqlite3* db, std::string_view name,
                                                        std::string_view version,
                                                        std::string_view repository) {
    return query_record(db,
                        "SELECT name, version, hash, url, depends FROM repo_cache WHERE name = "
                        "?1 AND repository = ?2 AND version = ?3",
                        {name, repository, version});
}

// Goes through the repositories in the order given and returns the newest version from the first
// one that has the package. If the first offers 1.0 and the second 2.0, the answer is 1.0. With no
// repositories, or no match, the result is nullopt.
Result<std::optional<std::string>> find_available_version(
    sqlite3* db, std::string_view name, const std::vector<std::string>& repositories,
    formats::VersionOrder order) {
    auto stmt = cached_statement(
        db, order == formats::VersionOrder::natural
                ? "SELECT version FROM repo_cache WHERE name = ?1 AND repository = ?2 ORDER BY "
                  "version COLLATE vesk_natural DESC LIMIT 1"
                : "SELECT version FROM repo_cache WHERE name = ?1 AND repository = ?2 ORDER BY "
                  "version DESC LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& repository : repositories) {
        // The same statement is bound again for each repository; the query text does not change
        // between rounds.
        if (auto bound = bind_texts(stmt->get(), {name, repository}); !bound) {
            return std::unexpected(bound.error());
        }
        auto row = step(stmt->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;
        auto version = column_text(stmt->get(), 0);
        if (!version) return std::unexpected(version.error());
        return std::optional(std::move(*version));
    }
    return std::nullopt;
}

// Relations go first, and if that fails the package rows are left alone. No transaction is opened
// here, so a caller that needs both deletes to take effect together has to hold one.
Result<void> delete_repository_rows(sqlite3* db, std::string_view repository) {
    if (auto deleted = delete_cached_relations(db, repository); !deleted) return deleted;
    return execute(db, "DELETE FROM repo_cache WHERE repository = ?1", {repository});
}

// Removes all versions of the name in that repository, in the same order as
// delete_repository_rows; rows of other repositories stay.
Result<void> delete_package_rows(sqlite3* db, std::string_view repository, std::string_view name) {
    if (auto deleted = delete_cached_relations(db, repository, name); !deleted) return deleted;
    return execute(db, "DELETE FROM repo_cache WHERE repository = ?1 AND name = ?2",
                   {repository, name});
}

}  // namespace vesk::store
