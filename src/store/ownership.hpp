#pragma once
// What local.db records beside `packages` about each installed package: the paths its
// manifest lists, the names it depends on and why it was installed.
//
// A package is tracked when it has a `packages` row and a `package_reasons` row; the other
// rows exist only for tracked packages and always equal its manifest's lines and its
// record's dependency names. Rows whose name has no `packages` row are never read. A package
// with a `packages` row only was installed by an earlier vesk and is taken in (its facts
// derived and stored) by take_in_untracked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/pending_hooks.hpp"
#include "store/placed_files.hpp"
#include "store/relations.hpp"
#include "store/sqlite.hpp"

namespace vesk::store {

inline constexpr std::string_view kExplicit = "explicit";
inline constexpr std::string_view kDependency = "dependency";
inline constexpr std::string_view kOfficial = "official";  // origin: from a repository
inline constexpr std::string_view kLocal = "local";        // origin: from an archive on disk

/// What is registered about one package beside its version.
struct Ownership {
    std::string reason;                // kExplicit or kDependency
    std::vector<std::string> paths;    // its manifest's lines
    std::vector<std::string> depends;  // its record's dependency requests ("name[@version]")
    std::string archive_digest = {};   // SHA-256 of the archive it came from; empty: unknown
    std::optional<std::string> installed_at = std::nullopt;  // "YYYY-MM-DD HH:MM:SS"; else now
    std::string origin = std::string(kOfficial);             // of the `packages` row
    std::optional<std::vector<system::PlacedFile>> facts =
        std::nullopt;          // nullopt: keep those recorded
    Relations relations = {};  // what its record provides, conflicts with and replaces
    std::vector<PendingHook> pending_hooks = {};  // the post-transaction hooks it matched
};

/// The names of dependency requests, without "@version", each once, in their first order.
std::vector<std::string> dependency_names(const std::vector<std::string>& depends);

/// Creates the ownership tables (package_digests among them) and their indexes when missing,
/// all in one transaction.
/// The error is SQLite's text.
Result<void> create_ownership_tables(sqlite3* db);

/// Creates the tables, then takes in every installed package without a reason: paths from
/// its manifest in `manifest_folder` (none when its name is not one safe path component or
/// it has no manifest), dependencies from the cached record of its installed version (the
/// first of `repositories` that lists it, else any repository; none without a record),
/// reason explicit; all in one transaction. A package whose manifest cannot be read stays
/// untracked and owns nothing. The error is SQLite's text.
Result<void> take_in_untracked(sqlite3* local_db, sqlite3* cache_db,
                               const std::vector<std::string>& repositories,
                               std::string_view manifest_folder);

/// Writes the `packages` row (with the ownership's origin, installed at its `installed_at` or
/// SQLite's current time), replaces the package's ownership and relation rows and its archive
/// digest
/// (none kept when empty), and its file facts when the ownership carries them, in one
/// transaction that is rolled back on any failure. The error is SQLite's text.
Result<void> register_with_ownership(sqlite3* db, std::string_view name, std::string_view version,
                                     const Ownership& ownership);

/// Deletes the `packages` row, the ownership rows and the file facts of `name`, and records
/// the post-transaction hooks its removal matched, in one transaction; deleting nothing succeeds. The error is SQLite's text.
Result<void> forget_package(sqlite3* db, std::string_view name,
                            const std::vector<PendingHook>& pending_hooks = {});

/// Whether a package is installed, and its recorded reason (nullopt when it is not tracked).
struct PackageState {
    bool installed = false;
    std::optional<std::string> reason;
};

/// The state of each of `names`, read with one statement in one transaction. The error is
/// SQLite's text.
Result<std::vector<PackageState>> package_states(sqlite3* db,
                                                 const std::vector<std::string>& names);

/// The recorded paths of a tracked package (none when it is not tracked).
Result<std::vector<std::string>> recorded_paths(sqlite3* db, std::string_view name);

/// Runs `body` (returning Result<void>) inside one read transaction, so that its queries
/// share one lock instead of taking and releasing it each. The error is `body`'s or SQLite's.
template <typename Body>
Result<void> in_read_transaction(sqlite3* db, Body&& body) {
    if (auto begun = execute(db, "BEGIN"); !begun) return begun;
    Result<void> done = body();
    if (done) done = execute(db, "COMMIT");
    if (!done && !sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
    return done;
}

/// For each of `paths`, the first tracked package by name, other than `name`, that lists
/// it (nullopt when none does); all read in one transaction. The error is SQLite's text.
Result<std::vector<std::optional<std::string>>> other_owners(sqlite3* db,
                                                             const std::vector<std::string>& paths,
                                                             std::string_view name);

/// The tracked packages that depend on `name`, sorted by name.
Result<std::vector<std::string>> dependents_of(sqlite3* db, std::string_view name);

}  // namespace vesk::store
