/*
 * Answers questions about installed packages by joining two sources: the ownership tables for
 * tracked packages, and manifests and cached records for untracked ones. load_installed gathers
 * the handles and settings that most other queries take as `facts`, and whether the tables exist
 * decides which source can be asked. installed_depends is the shared step under
 * installed_dependents, orphans and orphan_rounds, so a change in how it tells tracked from
 * untracked reaches all three. The first failure ends a query without a partial answer.
 */
#include "commands/installed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "config/repositories.hpp"
#include "store/cache_db.hpp"
#include "store/ownership.hpp"
#include "store/queries.hpp"
#include "system/manifest.hpp"
#include "system/paths.hpp"

namespace vesk::commands {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::unexpected<Error> read_failure(Error error) {
    return fail_over(std::move(error), "ERROR: Unable to read the package databases");
}

Result<Installed> load_installed(const commands::Context& context) {
    auto tables = store::has_ownership_tables(context.local_db);
    if (!tables) return read_failure(tables.error());
    return Installed{context.local_db, context.cache_db,
                     *tables,          config::configured_names(context.root),
                     context.root,     context.settings.version_order};
}

Result<std::vector<std::string>> manifest_lines(const system::Root& root, std::string_view name) {
    // Must come before the path is built from the name: a name holding a slash could otherwise
    // point outside the manifest folder.
    if (!system::is_safe_name(name)) return std::vector<std::string>{};
    // Messages show the path as seen inside the managed system, while the file is read from where
    // the root lies.
    const std::string shown = fmt::format("{}/{}.list", system::kManifestFolder, name);
    const std::string path = root.at(shown);
    if (!exists(path)) return std::vector<std::string>{};
    const std::string message = fmt::format("ERROR: Unable to read package manifest {}", shown);
    auto text = read_file(path);
    if (!text) return fail_over(text.error(), message);
    if (!is_valid(*text)) {
        return fail_over(Error{"stream did not contain valid UTF-8", {}}, message);
    }
    return system::manifest_paths(*text);
}

Result<std::vector<std::string>> installed_depends(const Installed& facts,
                                                   const store::InstalledPackage& package) {
    if (facts.tables) {
        auto reason = store::find_reason(facts.local_db, package.name);
        if (!reason) return read_failure(reason.error());
        // A recorded reason is what marks a package as tracked. Without one the code falls through
        // to the cached record, even though the tables exist.
        if (*reason) {
            auto recorded = store::recorded_depends(facts.local_db, package.name);
            if (!recorded) return read_failure(recorded.error());
            return recorded;
        }
    }
    auto cached = store::find_cached_depends(facts.cache_db, package.name, package.version,
                                             facts.repositories);
    if (!cached) return read_failure(cached.error());
    // No cached record for the installed version yields an empty list, not an error, so such a
    // package keeps no other one needed.
    if (!*cached) return std::vector<std::string>{};
    return store::dependency_names(store::split_depends(**cached));
}

Result<std::string> installed_reason(const Installed& facts, std::string_view name) {
    if (!facts.tables) return std::string("explicit");
    auto reason = store::find_reason(facts.local_db, name);
    if (!reason) return read_failure(reason.error());
    // A package without a recorded reason counts as "explicit", which keeps orphan_rounds from
    // picking it.
    return reason->value_or("explicit");
}

Result<std::vector<std::string>> installed_dependents(const Installed& facts,
                                                      std::string_view name) {
    std::vector<std::string> dependents;
    if (facts.tables) {
        auto recorded = store::dependents_of(facts.local_db, name);
        if (!recorded) return read_failure(recorded.error());
        dependents = std::move(*recorded);
    }
    // The recorded dependents leave out untracked packages, so the needs of each of those are
    // derived and searched for `name`.
    auto untracked = store::list_untracked(facts.local_db, facts.tables);
    if (!untracked) return read_failure(untracked.error());
    for (const auto& package : *untracked) {
        auto depends = installed_depends(facts, package);
        if (!depends) return std::unexpected(depends.error());
        if (contains(*depends, name)) dependents.push_back(package.name);
    }
    // Sorted here because the untracked names were added after the recorded ones.
    std::sort(dependents.begin(), dependents.end());
    return dependents;
}

Result<std::vector<UntrackedPaths>> untracked_paths(const Installed& facts) {
    auto untracked = store::list_untracked(facts.local_db, facts.tables);
    if (!untracked) return read_failure(untracked.error());
    std::vector<UntrackedPaths> all;
    for (auto& package : *untracked) {
        auto lines = manifest_lines(facts.root, package.name);
        if (!lines) return std::unexpected(lines.error());
        all.push_back({std::move(package), std::move(*lines)});
    }
    return all;
}

Result<std::vector<store::InstalledPackage>> path_owners(
    const Installed& facts, const std::vector<UntrackedPaths>& untracked, std::string_view path) {
    std::vector<store::InstalledPackage> owners;
    if (facts.tables) {
        auto recorded = store::recorded_owners(facts.local_db, path);
        if (!recorded) return read_failure(recorded.error());
        owners = std::move(*recorded);
    }
    // An untracked package owns a path when a manifest line equals it exactly; a line for a parent
    // folder does not count.
    for (const auto& [package, paths] : untracked) {
        if (contains(paths, path)) owners.push_back(package);
    }
    // Brings the two sources into one name order. An empty result means that no package owns the
    // path and is not a failure.
    std::sort(owners.begin(), owners.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return owners;
}

Result<std::vector<store::InstalledPackage>> orphans(const Installed& facts) {
    // Untracked packages count as named by the user, so only tracked ones can be orphans;
    // the untracked ones can still be what keeps a tracked one needed.
    if (!facts.tables) return std::vector<store::InstalledPackage>{};
    // These candidates come from the tables alone and may include packages an untracked one still
    // needs, which are struck out below. With candidates liba and libb and an untracked tool that
    // depends on liba, only libb is returned.
    auto candidates = store::recorded_unneeded_dependencies(facts.local_db);
    if (!candidates) return read_failure(candidates.error());
    auto untracked = store::list_untracked(facts.local_db, true);
    if (!untracked) return read_failure(untracked.error());
    std::unordered_set<std::string> needed;
    for (const auto& package : *untracked) {
        auto depends = installed_depends(facts, package);
        if (!depends) return std::unexpected(depends.error());
        needed.insert(depends->begin(), depends->end());
    }
    std::erase_if(*candidates, [&](const auto& package) { return needed.contains(package.name); });
    return candidates;
}

// Reads everything once, then repeats the choice until a round finds nothing, so that what one
// round frees goes in the next. Say liba and libb are dependencies, liba needs libb, and nothing
// else needs either: round one takes liba, round two libb, and the order is liba, libb.
Result<std::vector<std::string>> orphan_rounds(const Installed& facts) {
    if (!facts.tables) return std::vector<std::string>{};
    auto installed = store::list_installed_by_name(facts.local_db);
    if (!installed) return read_failure(installed.error());
    // Every installed package's needs and whether it may go, then the rounds played in memory.
    std::vector<std::vector<std::string>> needs;
    std::vector<bool> removable;
    for (const auto& package : *installed) {
        auto depends = installed_depends(facts, package);
        if (!depends) return std::unexpected(depends.error());
        needs.push_back(std::move(*depends));
        auto reason = installed_reason(facts, package.name);
        if (!reason) return std::unexpected(reason.error());
        removable.push_back(*reason == store::kDependency);
    }
    // `needs`, `removable` and `gone` run parallel to `*installed`: index i is the same package in
    // all four, so none may be sorted or filtered alone.
    std::vector<bool> gone(installed->size(), false);
    std::vector<std::string> order;
    for (;;) {
        // Rebuilt for each round from the packages still present, so that the needs of removed
        // ones stop counting.
        std::unordered_set<std::string> needed;
        for (std::size_t i = 0; i < needs.size(); ++i) {
            if (!gone[i]) needed.insert(needs[i].begin(), needs[i].end());
        }
        std::vector<std::size_t> round;
        for (std::size_t i = 0; i < needs.size(); ++i) {
            // Dependencies that need each other, or one that needs itself, stay in `needed` and
            // are not picked.
            if (!gone[i] && removable[i] && !needed.contains((*installed)[i].name)) {
                round.push_back(i);
            }
        }
        // Each round that gets past this line marks at least one package as gone, so the loop must
        // end.
        if (round.empty()) return order;
        // The installed list is sorted by name in byte order already.
        for (const std::size_t i : round) {
            gone[i] = true;
            order.push_back((*installed)[i].name);
        }
    }
}

}  // namespace vesk::commands
