/*
 * Stops an install when a planned package would come from a repository whose trusted index has run
 * out. For each package it finds the repository, then that repository's trust record, and compares
 * the expiry with one fixed time. The first expired index ends the check.
 */
#include "commands/add/expiry.hpp"

#include <fmt/format.h>

#include <ctime>

#include "config/repositories.hpp"
#include "formats/signature.hpp"
#include "formats/time.hpp"

namespace vesk::add {
namespace {

// The repository the download of `entry` will use; nullopt when none lists it (the
// download then reports that).
Result<std::optional<std::string>> source_repository(sqlite3* cache_db,
                                                     const std::vector<std::string>& names,
                                                     const store::PackageRecord& entry) {
    // Configuration order decides: when two repositories list the same version, the earlier one is
    // returned and the later one is never queried.
    for (const auto& name : names) {
        auto found = store::find_exact_version(cache_db, entry.name, entry.version, name);
        if (!found) return std::unexpected(found.error());
        if (*found) return std::optional(name);
    }
    return std::nullopt;
}

}  // namespace

Result<void> check_index_expiry(sqlite3* local_db, sqlite3* cache_db, const system::Root& root,
                                const std::vector<store::PackageRecord>& plan, std::int64_t now) {
    // A negative value, such as the default -1, stands for the current time.
    if (now < 0) now = std::time(nullptr);
    // Lookup failures are left to the download, which reports them in their place.
    auto entries = config::read_repositories(root);
    if (!entries) return {};
    const std::vector<std::string> names = config::repository_names(*entries);
    for (const auto& entry : plan) {
        auto repository = source_repository(cache_db, names, entry);
        if (!repository || !*repository) continue;
        auto trust = store::find_trust(local_db, **repository);
        if (!trust || !*trust) continue;
        // The expiry second itself already counts as expired: with expires at 1000, a now of 999
        // passes and 1000 fails.
        if ((*trust)->expires <= now) {
            return fail(
                fmt::format("ERROR: The index of repository '{}' expired on {} UTC. Run "
                            "'vesk update'",
                            **repository, formats::utc_text((*trust)->expires)));
        }
    }
    return {};
}

}  // namespace vesk::add
