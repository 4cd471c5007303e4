#pragma once
// The sync cache of what repositories offer: /var/cache/vesk/sync.db, table `repo_cache`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/version.hpp"
#include "store/relations.hpp"
#include "store/sqlite.hpp"
#include "system/paths.hpp"

namespace vesk::store {

/// One available version of a package, as a cache lookup yields it.
struct PackageRecord {
    std::string name;
    std::string version;
    std::string hash;
    std::string url;
    std::vector<std::string> depends;
    Relations relations = {};  // those its repository lists with this version
};

/// Opens the sync cache at its fixed path under `root`, creating folder, file and table when
/// missing.
Result<Db> open_cache_db(const system::Root& root);

/// The same at a path of the caller's choosing (tests).
Result<Db> open_cache_db_at(const std::string& folder, const std::string& file);

/// Opens the sync cache read only (at its old place while only that holds one); a missing
/// one reads as empty (open_database_readonly).
Result<Db> open_cache_db_readonly(const system::Root& root);

/// The same at a path of the caller's choosing (tests).
Result<Db> open_cache_db_readonly_at(const std::string& folder, const std::string& file);

/// Splits a stored depends text at every ","; the empty text gives no names.
std::vector<std::string> split_depends(std::string_view text);

/// Prepares the insert-or-replace statement that stores one version.
Result<Stmt> prepare_store_version(sqlite3* db);

/// Stores one version with the statement from prepare_store_version.
Result<void> store_version(sqlite3_stmt* stmt, std::string_view name, std::string_view version,
                           std::string_view hash, std::string_view url, std::string_view repository,
                           std::string_view depends);

/// The greatest version text of `name` in `repository` under `order`, or nullopt when it
/// lists none.
Result<std::optional<PackageRecord>> find_newest_version(
    sqlite3* db, std::string_view name, std::string_view repository,
    formats::VersionOrder order = formats::VersionOrder::text);

/// Exactly `version` of `name` in `repository`, or nullopt when it is not listed.
Result<std::optional<PackageRecord>> find_exact_version(sqlite3* db, std::string_view name,
                                                        std::string_view version,
                                                        std::string_view repository);

/// The version a bare-name install would pick: the newest version text in the first of
/// `repositories` (names, in configuration order) that lists `name`, under `order`; nullopt
/// when none does.
Result<std::optional<std::string>> find_available_version(
    sqlite3* db, std::string_view name, const std::vector<std::string>& repositories,
    formats::VersionOrder order = formats::VersionOrder::text);

/// Deletes every cached row of `repository`, its relation rows included.
Result<void> delete_repository_rows(sqlite3* db, std::string_view repository);

/// Deletes the cached rows of one package name in `repository`, its relation rows included.
Result<void> delete_package_rows(sqlite3* db, std::string_view repository, std::string_view name);

}  // namespace vesk::store
