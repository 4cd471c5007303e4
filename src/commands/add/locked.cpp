/*
 * Turns the lines of a lock into repository records and feeds them to the resolver. resolve_locked
 * drives it: it parses the file, has check_lock build a LockedSet, lends that set to the
 * resolution while each entry is resolved, then works out which entries nothing else needs. The
 * checks on records, digests and dependencies come before the first resolve_package call, so a
 * lock that fails them leaves the resolution as it was.
 */
#include "commands/add/locked.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/fs.hpp"
#include "config/repositories.hpp"
#include "store/archive_digests.hpp"
#include "store/cache_db.hpp"
#include "store/relations.hpp"

namespace vesk::add {
namespace {

// The record of `entry` in the first repository that lists its version; nullopt when none
// does or that record's hash is not the locked one.
Result<std::optional<store::PackageRecord>> find_locked(
    const LockEntry& entry, const std::vector<std::string>& repositories,
    const commands::Context& context) {
    for (const auto& repository : repositories) {
        auto found =
            store::find_exact_version(context.cache_db, entry.name, entry.version, repository);
        if (!found) return fail(fmt::format("SQL ERROR: {}", found.error().message));
        if (!*found) continue;
        // The first repository that lists the version decides. A differing hash ends the search
        // even if a later repository holds the locked digest.
        if ((*found)->hash != entry.sha256) return std::nullopt;
        return found;
    }
    return std::nullopt;
}

// One message serves both reasons for an empty find_locked result: no repository lists the
// version, or the hash differs.
Error not_available(const LockEntry& entry) {
    return Error{fmt::format("ERROR: Package '{}' version {} with digest {} is not available",
                             entry.name, entry.version, entry.sha256),
                 {}};
}

// Fails for the first listed package with a dependency the lock does not list, by name or
// as what one of its packages provides.
Result<void> check_dependencies(const std::vector<LockEntry>& entries, const LockedSet& set) {
    for (const auto& entry : entries) {
        // `at` relies on check_lock having stored a record for every entry before this runs.
        for (const auto& request : set.records.at(entry.name).depends) {
            const std::string dependency = split_request(request).name;
            // The name is tried first, without its version part; the provider lookup gets the
            // whole request, so that a version in it can count.
            if (!set.records.contains(dependency) && locked_provider(set, request) == nullptr) {
                return fail(
                    fmt::format("ERROR: Package '{}' needs '{}', which the lock does not "
                                "list",
                                entry.name, dependency));
            }
        }
    }
    return {};
}

// The names a package of the lock depends on, and those of the packages that provide what
// it depends on.
std::unordered_set<std::string> needed_names(const LockedSet& set) {
    std::unordered_set<std::string> needed;
    for (const auto& [name, record] : set.records) {
        for (const auto& request : record.depends) {
            std::string dependency = split_request(request).name;
            if (!set.records.contains(dependency)) {
                if (const auto* provider = locked_provider(set, request)) {
                    needed.insert(provider->name);
                }
            }
            // The name goes in even when only a provider stands for it. That is harmless, as the
            // set is only asked about names the lock lists.
            needed.insert(std::move(dependency));
        }
    }
    return needed;
}

}  // namespace

const store::PackageRecord* locked_provider(const LockedSet& set, std::string_view request) {
    const store::PackageRecord* first = nullptr;
    for (const auto& [name, record] : set.records) {
        const bool provides =
            std::ranges::any_of(record.relations.provides, [&](const std::string& provided) {
                return store::provide_satisfies(provided, request);
            });
        // Taking the smallest name makes the choice independent of the map's iteration order: if
        // "b" and "a" both provide the request, "a" is given. check_dependencies and needed_names
        // therefore agree on the provider. The pointer refers into `set` and lives no longer than
        // its record.
        if (provides && (first == nullptr || name < first->name)) first = &record;
    }
    return first;
}

Result<LockedSet> check_lock(const std::vector<LockEntry>& entries,
                             const commands::Context& context) {
    auto listed = config::read_repositories(context.root);
    if (!listed) return std::unexpected(listed.error());
    const std::vector<std::string> repositories = config::repository_names(*listed);
    auto installed = store::installed_archive_digests(context.local_db);
    if (!installed) {
        return fail_over(installed.error(), "ERROR: Unable to read the package databases");
    }
    LockedSet set;
    for (const auto& entry : entries) {
        auto record = find_locked(entry, repositories, context);
        if (!record) return std::unexpected(record.error());
        if (!*record) return std::unexpected(not_available(entry));
        set.records.emplace(entry.name, std::move(**record));
    }
    if (auto listed_all = check_dependencies(entries, set); !listed_all) {
        return std::unexpected(listed_all.error());
    }
    // A package is kept only if name, version and digest all match. The same version installed
    // from an archive with another digest is not marked, nor is an installed package the lock does
    // not list.
    for (const auto& row : *installed) {
        const auto found = set.records.find(row.name);
        if (found != set.records.end() && found->second.version == row.version &&
            row.sha256 == found->second.hash) {
            set.kept.insert(row.name);
        }
    }
    return set;
}

Result<std::vector<std::string>> resolve_locked(const std::string& file,
                                                const commands::Context& context,
                                                Resolution& resolution) {
    auto text = read_file(file);
    if (!text) return fail_over(text.error(), fmt::format("ERROR: Unable to read {}", file));
    auto entries = parse_lock(*text, file);
    if (!entries) return std::unexpected(entries.error());
    auto set = check_lock(*entries, context);
    if (!set) return std::unexpected(set.error());

    // The resolution borrows a pointer to this function's local set. Both ways out after this
    // point must reset it, or it would dangle once the function returns.
    resolution.locked = &*set;
    for (const auto& entry : *entries) {
        if (auto resolved = resolve_package(context, entry.name, resolution, true, false);
            !resolved) {
            resolution.locked = nullptr;
            return std::unexpected(resolved.error());
        }
    }
    resolution.locked = nullptr;
    const std::unordered_set<std::string> needed = needed_names(*set);
    std::vector<std::string> named;
    // With "app" depending on "lib" and both listed, "lib" is needed and only "app" is returned,
    // in lock order.
    for (const auto& entry : *entries) {
        if (!needed.contains(entry.name)) named.push_back(entry.name);
    }
    return named;
}

}  // namespace vesk::add
