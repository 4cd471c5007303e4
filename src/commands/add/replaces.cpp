/*
 * Works out which installed packages the planned ones replace, and later removes them.
 * plan_replacements builds the list, which replaced_names and print_replacements only read.
 * remove_replaced takes the whole list with one replacing package and acts on the entries that
 * name it in `by`, so it has to be called for each such package.
 */
#include "commands/add/replaces.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/removal.hpp"
#include "store/local_db.hpp"
#include "store/relations.hpp"

namespace vesk::add {

Result<std::vector<Replacement>> plan_replacements(
    sqlite3* local_db, const std::vector<store::PackageRecord>& planned) {
    std::vector<Replacement> replacements;
    std::unordered_set<std::string> planned_names;
    // Collected in full before the main loop, so a name is skipped even when its own entry comes
    // later in the list.
    for (const auto& entry : planned) planned_names.insert(entry.name);
    std::unordered_set<std::string> seen;
    for (const auto& entry : planned) {
        for (const auto& name : entry.relations.replaces) {
            // If a and b both replace an installed x, only a, the earlier one, gets the entry, and
            // x is removed once, on a's turn.
            if (planned_names.contains(name) || seen.contains(name)) continue;
            auto version = store::find_installed_version(local_db, name);
            if (!version) return std::unexpected(version.error());
            // The lookup worked but the package is not installed, so there is nothing to remove.
            if (!*version) continue;
            seen.insert(name);
            replacements.push_back({name, std::move(**version), entry.name});
        }
    }
    return replacements;
}

std::unordered_set<std::string> replaced_names(const std::vector<Replacement>& replacements) {
    std::unordered_set<std::string> names;
    for (const auto& replacement : replacements) names.insert(replacement.replaced);
    return names;
}

void print_replacements(const std::vector<Replacement>& replacements) {
    if (replacements.empty()) return;
    fmt::print("The following packages will be removed:\n");
    for (const auto& replacement : replacements) {
        fmt::print("| {} (v{}) | ", replacement.replaced, replacement.version);
    }
    fmt::print("\n\n");
}

Result<void> remove_replaced(const std::vector<Replacement>& replacements,
                             const store::PackageRecord& by, const commands::Context& context) {
    // Holds every replaced name, not just those `by` replaces, so warn_dependents is also told of
    // packages that leave on another package's turn.
    std::vector<std::string> leaving;
    for (const auto& replacement : replacements) leaving.push_back(replacement.replaced);
    for (const auto& replacement : replacements) {
        if (replacement.by != by.name) continue;
        const std::string& name = replacement.replaced;
        fmt::print("Removing '{}' (replaced by '{}')...\n", name, by.name);
        // What needed the old package is served by the new one when it provides its name.
        const bool stands_in = std::ranges::any_of(
            by.relations.provides,
            [&](const auto& provided) { return store::provide_satisfies(provided, name); });
        if (!stands_in) {
            if (auto warned = commands::warn_dependents(context.local_db, name, leaving); !warned) {
                return warned;
            }
        }
        // The first failure ends the loop: packages removed before it stay removed, and the
        // remaining ones are not tried.
        if (auto removed = commands::remove_installed(name, context, by.name); !removed) {
            return removed;
        }
    }
    return {};
}

}  // namespace vesk::add
