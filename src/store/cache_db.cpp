#include "store/cache_db.hpp"

#include <fmt/format.h>

#include "system/paths.hpp"

namespace vesk::store {
namespace {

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

Result<std::optional<PackageRecord>> query_record(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<std::string_view> params) {
    auto stmt = cached_statement(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), params); !bound) {
        return std::unexpected(bound.error());
    }
    auto row = step(stmt->get());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto record = read_record(stmt->get());
    if (!record) return std::unexpected(record.error());
    return std::optional(std::move(*record));
}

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
    return open_cache_db_readonly_at(root.at(system::kCacheDbFolder), root.at(system::kCacheDb));
}

Result<Db> open_cache_db(const system::Root& root) {
    return open_cache_db_at(root.at(system::kCacheDbFolder), root.at(system::kCacheDb));
}

std::vector<std::string> split_depends(std::string_view text) {
    std::vector<std::string> names;
    if (text.empty()) return names;
    for (;;) {
        const std::size_t comma = text.find(',');
        names.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return names;
}

Result<Stmt> prepare_store_version(sqlite3* db) {
    return prepare(db,
                   "INSERT OR REPLACE INTO repo_cache (name, version, hash, url, repository, "
                   "depends)\n            VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
}

Result<void> store_version(sqlite3_stmt* stmt, std::string_view name, std::string_view version,
                           std::string_view hash, std::string_view url, std::string_view repository,
                           std::string_view depends) {
    return execute(stmt, {name, version, hash, url, repository, depends});
}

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

Result<std::optional<PackageRecord>> find_exact_version(sqlite3* db, std::string_view name,
                                                        std::string_view version,
                                                        std::string_view repository) {
    return query_record(db,
                        "SELECT name, version, hash, url, depends FROM repo_cache WHERE name = "
                        "?1 AND repository = ?2 AND version = ?3",
                        {name, repository, version});
}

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

Result<void> delete_repository_rows(sqlite3* db, std::string_view repository) {
    return execute(db, "DELETE FROM repo_cache WHERE repository = ?1", {repository});
}

Result<void> delete_package_rows(sqlite3* db, std::string_view repository, std::string_view name) {
    return execute(db, "DELETE FROM repo_cache WHERE repository = ?1 AND name = ?2",
                   {repository, name});
}

namespace {

Result<bool> trust_table_exists(sqlite3* db) {
    auto stmt =
        prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'repo_trust'");
    if (!stmt) return std::unexpected(stmt.error());
    return step(stmt->get());
}

Result<std::int64_t> column_int64(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) {
        return fail(fmt::format("column {} of repo_trust is not an integer", index));
    }
    return sqlite3_column_int64(stmt, index);
}

Result<TrustState> read_trust(sqlite3_stmt* stmt, std::string_view repository) {
    TrustState state;
    state.repository = std::string(repository);
    auto key = column_text(stmt, 0);
    auto digest = column_text(stmt, 4);
    if (!key) return std::unexpected(key.error());
    if (!digest) return std::unexpected(digest.error());
    state.key_id = std::move(*key);
    state.index_sha256 = std::move(*digest);
    std::int64_t* numbers[] = {&state.serial, &state.created, &state.expires};
    for (int i = 0; i < 3; ++i) {
        auto value = column_int64(stmt, i + 1);
        if (!value) return std::unexpected(value.error());
        *numbers[i] = *value;
    }
    return state;
}

}  // namespace

Result<std::optional<TrustState>> find_trust(sqlite3* db, std::string_view repository) {
    auto exists = trust_table_exists(db);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::nullopt;
    auto stmt = prepare(db,
                        "SELECT key_id, serial, created, expires, index_sha256 FROM repo_trust "
                        "WHERE repository = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), {repository}); !bound) {
        return std::unexpected(bound.error());
    }
    auto row = step(stmt->get());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto state = read_trust(stmt->get(), repository);
    if (!state) return std::unexpected(state.error());
    return std::optional(std::move(*state));
}

Result<void> store_trust(sqlite3* db, const TrustState& state) {
    // A table of its own beside repo_cache, which stays exactly as it is.
    if (auto created = execute(db,
                               "CREATE TABLE IF NOT EXISTS repo_trust (\n"
                               "    repository TEXT NOT NULL PRIMARY KEY,\n"
                               "    key_id TEXT NOT NULL,\n"
                               "    serial INTEGER NOT NULL,\n"
                               "    created INTEGER NOT NULL,\n"
                               "    expires INTEGER NOT NULL,\n"
                               "    index_sha256 TEXT NOT NULL\n"
                               ")");
        !created) {
        return created;
    }
    // The numbers are bound as text; the INTEGER columns store them as integers.
    const std::string serial = std::to_string(state.serial);
    const std::string created = std::to_string(state.created);
    const std::string expires = std::to_string(state.expires);
    return execute(db,
                   "INSERT OR REPLACE INTO repo_trust (repository, key_id, serial, created, "
                   "expires, index_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {state.repository, state.key_id, serial, created, expires, state.index_sha256});
}

Result<void> forget_trust(sqlite3* db, std::string_view repository) {
    auto exists = trust_table_exists(db);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    return execute(db, "DELETE FROM repo_trust WHERE repository = ?1", {repository});
}

}  // namespace vesk::store
