#include "store/find_package.hpp"

#include <fmt/format.h>

#include "config/repositories.hpp"

namespace vesk::store {

Result<store::PackageRecord> find_package(sqlite3* cache_db, const system::Root& root,
                                          std::string_view name,
                                          const std::optional<std::string>& version,
                                          formats::VersionOrder order) {
    auto entries = config::read_repositories(root);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        auto repository = config::split_entry(entry);
        if (!repository) continue;
        auto found = version ? store::find_exact_version(cache_db, name, *version, repository->name)
                             : store::find_newest_version(cache_db, name, repository->name, order);
        if (!found) return fail(fmt::format("SQL ERROR: {}", found.error().message));
        if (*found) return std::move(**found);
    }
    return fail("ERROR: Unable to find package in local repository. Did you run 'vesk update'?");
}

}  // namespace vesk::store
