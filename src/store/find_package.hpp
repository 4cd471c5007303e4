#pragma once
// Looking a package up in the sync cache, repository by repository in configuration order.

#include <optional>
#include <string>
#include <string_view>

#include "store/cache_db.hpp"
#include "system/paths.hpp"

namespace vesk::store {

/// The first repository's record (in the repository list of `root`) for `name` (exactly `version`
/// when given, else its newest version text under `order`). Fails with the repository list's error,
/// "SQL ERROR:
/// {}" for a database failure, or "ERROR: Unable to find package in local repository. Did you run
/// 'vesk update'?" when no repository lists it. Entries without a repository name are skipped.
Result<store::PackageRecord> find_package(sqlite3* cache_db, const system::Root& root,
                                          std::string_view name,
                                          const std::optional<std::string>& version,
                                          formats::VersionOrder order);

/// The same, with nullopt in place of the error when no repository lists it.
Result<std::optional<store::PackageRecord>> find_listed_package(
    sqlite3* cache_db, const system::Root& root, std::string_view name,
    const std::optional<std::string>& version, formats::VersionOrder order);

/// The error find_package gives when no repository lists the package.
Error package_not_listed();

}  // namespace vesk::store
