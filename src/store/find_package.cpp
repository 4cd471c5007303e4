/*
 * Asks the sync cache for a package in one configured repository after another and stops at the
 * first that lists it. find_listed_package does the walk and gives nullopt when none does;
 * find_package wraps it and turns that nullopt into the error from package_not_listed.
 */
#include "store/find_package.hpp"

#include <fmt/format.h>

#include "config/repositories.hpp"

namespace vesk::store {

Result<std::optional<store::PackageRecord>> find_listed_package(
    sqlite3* cache_db, const system::Root& root, std::string_view name,
    const std::optional<std::string>& version, formats::VersionOrder order) {
    auto entries = config::read_repositories(root);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        auto repository = config::split_entry(entry);
        if (!repository) continue;
        // Repository order outranks version: when the first repository lists 1.0 and the second
        // 2.0, a request without a version gets 1.0. `order` has no effect when a version is
        // given.
        auto found = version ? store::find_exact_version(cache_db, name, *version, repository->name)
                             : store::find_newest_version(cache_db, name, repository->name, order);
        // A database failure ends the walk, since going on could let a later repository answer in
        // place of an earlier one.
        if (!found) return fail(fmt::format("SQL ERROR: {}", found.error().message));
        if (*found) return std::move(*found);
    }
    return std::nullopt;
}

Error package_not_listed() {
    return Error{"ERROR: Unable to find package in local repository. Did you run 'vesk update'?",
                 {}};
}

Result<store::PackageRecord> find_package(sqlite3* cache_db, const system::Root& root,
                                          std::string_view name,
                                          const std::optional<std::string>& version,
                                          formats::VersionOrder order) {
    auto found = find_listed_package(cache_db, root, name, version, order);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(package_not_listed());
    return std::move(**found);
}

}  // namespace vesk::store
