#pragma once
// What a package says about other packages beyond its dependencies: the names it also stands
// for (provides), those it cannot be installed beside (conflicts) and those it takes the place
// of (replaces); and where both databases keep them.
//
// The sync cache keeps them in `repo_relations`, one row per entry, beside the `repo_cache`
// row of the version; local.db keeps those of each installed package in `package_relations`,
// written with its registration. update creates the first, registration the second; a reader
// meeting a database without them reads no relations.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace vesk::store {

struct Relations {
    std::vector<std::string> provides;   // package requests, "name" or "name@version"
    std::vector<std::string> conflicts;  // package requests
    std::vector<std::string> replaces;   // package names

    bool empty() const { return provides.empty() && conflicts.empty() && replaces.empty(); }
};

/// Why `request` ("name" or "name@version") cannot stand in a provides or conflicts list: an
/// empty or unsafe name, or an empty version; nullopt when it can.
std::optional<std::string> invalid_request(std::string_view request);

/// Why `name` cannot stand in a replaces list (it must be a safe name without "@"); nullopt
/// when it can.
std::optional<std::string> invalid_replaced_name(std::string_view name);

/// Whether the provide `provided` satisfies `request`: a versioned request only by the same
/// "name@version", an unversioned one by any provide of that name.
bool provide_satisfies(std::string_view provided, std::string_view request);

/// Whether a package `name` at `version` with `provides` is what the conflict entry
/// `conflict` names: "Y" is a package named Y or one that provides Y at any version, "Y@V" is
/// version V of Y or a provide of exactly "Y@V".
bool conflict_matches(std::string_view conflict, std::string_view name, std::string_view version,
                      const std::vector<std::string>& provides);

// The sync cache.

/// Creates `repo_relations` and its index when missing. The error is SQLite's text.
Result<void> create_cached_relations(sqlite3* cache_db);

/// Replaces the relation rows of one version of `repository` with `relations`; the table
/// must exist. The error is SQLite's text.
Result<void> store_cached_relations(sqlite3* cache_db, std::string_view repository,
                                    std::string_view name, std::string_view version,
                                    const Relations& relations);

/// The relations of one cached version (none without the table). The error is SQLite's text.
Result<Relations> cached_relations(sqlite3* cache_db, std::string_view repository,
                                   std::string_view name, std::string_view version);

/// Deletes the relation rows of `repository` (of its package `name` only when given), when the
/// table exists. The error is SQLite's text.
Result<void> delete_cached_relations(sqlite3* cache_db, std::string_view repository,
                                     std::optional<std::string_view> name = std::nullopt);

/// A cached version that names something in one of its relations.
struct Relating {
    std::string name;
    std::string version;
};

/// The versions of `repository` whose provides satisfy `request` (provide_satisfies), in no
/// particular order; none without the table. The error is SQLite's text.
Result<std::vector<Relating>> find_cached_providers(sqlite3* cache_db, std::string_view repository,
                                                    std::string_view request);

/// The versions of `repository` that list `name` in their replaces, in no particular order.
Result<std::vector<Relating>> find_cached_replacers(sqlite3* cache_db, std::string_view repository,
                                                    std::string_view name);

// local.db.

/// The `package_relations` table statement, created with the other ownership tables.
inline constexpr std::string_view kCreateInstalledRelations =
    "CREATE TABLE IF NOT EXISTS package_relations (\n"
    "    name     TEXT NOT NULL,\n"
    "    kind     TEXT NOT NULL,\n"
    "    position INTEGER NOT NULL,\n"
    "    target   TEXT NOT NULL,\n"
    "    PRIMARY KEY (name, kind, position)\n"
    ") WITHOUT ROWID";

/// Replaces the relation rows of the installed package `name`; runs inside the caller's
/// transaction. The error is SQLite's text.
Result<void> store_installed_relations(sqlite3* local_db, std::string_view name,
                                       const Relations& relations);

/// Deletes the relation rows of `name` when the table exists. The error is SQLite's text.
Result<void> delete_installed_relations(sqlite3* local_db, std::string_view name);

/// The relations of every installed package that has any, by name (none without the table).
Result<std::unordered_map<std::string, Relations>> installed_relations(sqlite3* local_db);

/// The relations of the installed package `name` (none without the table).
Result<Relations> installed_relations_of(sqlite3* local_db, std::string_view name);

}  // namespace vesk::store
