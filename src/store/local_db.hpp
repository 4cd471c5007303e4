#pragma once
// The local database of installed packages: /var/lib/vesk/local.db, table `packages`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "system/paths.hpp"

namespace vesk::store {

struct InstalledPackage {
    std::string name;
    std::string version;
};

/// Opens the local database at its fixed path under `root`, creating folder, file and table when
/// missing.
Result<Db> open_local_db(const system::Root& root);

/// The same at a database path of the caller's choosing (tests); the folder check and
/// messages name `folder`.
Result<Db> open_local_db_at(const std::string& folder, const std::string& file);

/// Opens the local database read only (at its old place while only that holds one); a
/// missing one reads as empty (open_database_readonly).
Result<Db> open_local_db_readonly(const system::Root& root);

/// The same at a path of the caller's choosing (tests).
Result<Db> open_local_db_readonly_at(const std::string& folder, const std::string& file);

/// Number of rows for `name` in `packages` (1 when installed, else 0).
Result<std::int32_t> count_installed(sqlite3* db, std::string_view name);

/// The version of `name`, or nullopt when it is not installed. Reads `name` and `version`
/// only, the columns every `packages` table has, whoever made it.
Result<std::optional<std::string>> find_installed_version(sqlite3* db, std::string_view name);

/// Records `name` at `version` with `origin`, installed at `installed_at` (SQLite's current
/// time when none), replacing an earlier row of the same name.
Result<void> insert_package(sqlite3* db, std::string_view name, std::string_view version,
                            std::string_view origin,
                            std::optional<std::string_view> installed_at = std::nullopt);

/// Deletes the row of `name`; deleting nothing succeeds.
Result<void> delete_package(sqlite3* db, std::string_view name);

/// Every installed (name, version) in the order SQLite returns them. Failing to prepare or
/// to start the listing is an error; an unreadable row is passed over, and a failure while
/// stepping later ends the listing with the rows read so far.
Result<std::vector<InstalledPackage>> list_installed(sqlite3* db);

}  // namespace vesk::store
