#pragma once
// Read-only statements of the query commands, on the local database (its `packages` table
// and the ownership tables beside it) and on the sync cache.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/local_db.hpp"

namespace vesk::store {

/// One installed package with the time its row was written and where it came from.
struct InstalledRow {
    std::string name;
    std::string version;
    std::string installed_at;
    std::string origin;  // "official" (a repository) or "local" (an archive on disk)
};

/// One installed package with its row's facts and its reason.
struct InstalledDetail {
    InstalledRow row;
    std::string reason;  // "explicit" or "dependency"; "explicit" when untracked
};

/// One cached version and the repository that lists it.
struct CachedVersion {
    std::string name;
    std::string version;
    std::string repository;
};

/// Every installed package, sorted by name in byte order.
Result<std::vector<InstalledPackage>> list_installed_by_name(sqlite3* local_db);

/// Every installed package with its facts in one read, sorted by name in byte order; reasons
/// are read from package_reasons when `tables`.
Result<std::vector<InstalledDetail>> list_installed_details(sqlite3* local_db, bool tables);

/// The same rows in the same order, each given to `visit` as it is read (one record reused):
/// for a caller that keeps nothing of them but what it writes. A failure of `visit` ends it.
Result<void> for_each_installed_detail(sqlite3* local_db, bool tables,
                                       const std::function<Result<void>(const InstalledDetail&)>& visit);

/// How many packages are installed.
Result<std::size_t> count_installed(sqlite3* local_db);

/// The row of `name`, or nullopt when it is not installed.
Result<std::optional<InstalledRow>> find_installed(sqlite3* local_db, std::string_view name);

/// True when local.db holds the ownership tables (package_reasons, package_files,
/// package_depends); without them every installed package is untracked.
Result<bool> has_ownership_tables(sqlite3* local_db);

/// The recorded reason of `name` when it is installed and tracked, else nullopt.
Result<std::optional<std::string>> find_reason(sqlite3* local_db, std::string_view name);

/// The recorded dependency names of a tracked package, in the order of its record.
Result<std::vector<std::string>> recorded_depends(sqlite3* local_db, std::string_view name);

/// The tracked installed packages whose recorded paths hold `path`, by name.
Result<std::vector<InstalledPackage>> recorded_owners(sqlite3* local_db, std::string_view path);

/// Tracked installed packages recorded as pulled in as a dependency, that no tracked
/// installed package records as one of its dependencies, by their name or by a name they
/// provide; by name.
Result<std::vector<InstalledPackage>> recorded_unneeded_dependencies(sqlite3* local_db);

/// Installed packages without a reason row, by name; every installed package when
/// `tables` is false.
Result<std::vector<InstalledPackage>> list_untracked(sqlite3* local_db, bool tables);

/// The stored depends text of `name` at exactly `version`: the row of the first of
/// `repositories` that lists it, else of any repository; nullopt when none does.
Result<std::optional<std::string>> find_cached_depends(
    sqlite3* cache_db, std::string_view name, std::string_view version,
    const std::vector<std::string>& repositories);

/// Every cached version of `name` with its repository, in no particular order.
Result<std::vector<CachedVersion>> list_cached_versions(sqlite3* cache_db, std::string_view name);

/// The cached names that provide a name holding each of `terms` (as below), none without
/// relations in the cache.
Result<std::unordered_set<std::string>> names_providing(sqlite3* cache_db,
                                                        const std::vector<std::string>& terms);

/// For every cached name that holds each of `terms` (ASCII letters compared without case), or
/// is in `also`, and is listed by one of `repositories`, in name order: the version a bare-name add
/// picks, the newest text in the first of `repositories` that lists the name, with that repository.
Result<void> for_each_newest_version(sqlite3* cache_db,
                                     const std::vector<std::string>& repositories,
                                     const std::vector<std::string>& terms,
                                     const std::function<void(const CachedVersion&)>& visit,
                                     const std::unordered_set<std::string>& also = {});

}  // namespace vesk::store
