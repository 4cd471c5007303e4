#include "commands/add/conflicts.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <unordered_map>

#include "store/local_db.hpp"
#include "store/relations.hpp"

namespace vesk::add {
namespace {

// A package taking part in the check, planned or installed.
struct Party {
    std::string_view name;
    std::string_view version;
    const store::Relations* relations;
};

std::string_view name_of(std::string_view request) { return request.substr(0, request.find('@')); }

// Who could match a conflict entry naming X: the parties named X and those providing X, and
// the conflict entries that could name a party, by the name they name. Built once, so the
// check costs the entries, not the pairs.
struct Lookup {
    std::unordered_map<std::string_view, std::vector<const Party*>> by_name;
    std::unordered_map<std::string_view, std::vector<std::pair<const Party*, std::string_view>>>
        conflicts_by_name;
};

Lookup make_lookup(const std::vector<Party>& parties) {
    Lookup lookup;
    for (const auto& party : parties) {
        lookup.by_name[party.name].push_back(&party);
        for (const auto& provided : party.relations->provides) {
            auto& named = lookup.by_name[name_of(provided)];
            if (named.empty() || named.back() != &party) named.push_back(&party);
        }
        for (const auto& conflict : party.relations->conflicts) {
            lookup.conflicts_by_name[name_of(conflict)].emplace_back(&party, conflict);
        }
    }
    return lookup;
}

bool matches(std::string_view conflict, const Party& party) {
    return store::conflict_matches(conflict, party.name, party.version, party.relations->provides);
}

// The first name, in byte order, of a party that `planned` conflicts with either way.
std::optional<std::string_view> first_conflict(const Party& planned, const Lookup& lookup) {
    std::optional<std::string_view> first;
    auto consider = [&](const Party& other) {
        if (other.name != planned.name && (!first || other.name < *first)) first = other.name;
    };
    for (const auto& conflict : planned.relations->conflicts) {
        const auto named = lookup.by_name.find(name_of(conflict));
        if (named == lookup.by_name.end()) continue;
        for (const Party* other : named->second) {
            if (matches(conflict, *other)) consider(*other);
        }
    }
    auto conflicts_naming = [&](std::string_view name) {
        const auto listed = lookup.conflicts_by_name.find(name);
        if (listed == lookup.conflicts_by_name.end()) return;
        for (const auto& [other, conflict] : listed->second) {
            if (matches(conflict, planned)) consider(*other);
        }
    };
    conflicts_naming(planned.name);
    for (const auto& provided : planned.relations->provides) conflicts_naming(name_of(provided));
    return first;
}

}  // namespace

Result<void> check_conflicts(sqlite3* local_db, const std::vector<store::PackageRecord>& planned,
                             const std::unordered_set<std::string>& replaced) {
    auto relations = store::installed_relations(local_db);
    if (!relations) return std::unexpected(relations.error());
    bool any = false;
    for (const auto& entry : planned) any = any || !entry.relations.conflicts.empty();
    for (const auto& [name, installed] : *relations) any = any || !installed.conflicts.empty();
    // Without a conflict listed anywhere there is nothing to match.
    if (!any) return {};
    auto installed = store::list_installed(local_db);
    if (!installed) return std::unexpected(installed.error());
    std::unordered_set<std::string_view> planned_names;
    for (const auto& entry : planned) planned_names.insert(entry.name);
    static const store::Relations kNone;
    std::vector<Party> parties;
    parties.reserve(planned.size() + installed->size());
    for (const auto& entry : planned) {
        parties.push_back({entry.name, entry.version, &entry.relations});
    }
    for (const auto& package : *installed) {
        // Installed again or replaced: the installed version leaves in this run.
        if (planned_names.contains(package.name) || replaced.contains(package.name)) continue;
        const auto found = relations->find(package.name);
        parties.push_back(
            {package.name, package.version, found == relations->end() ? &kNone : &found->second});
    }
    const Lookup lookup = make_lookup(parties);
    for (std::size_t i = 0; i < planned.size(); ++i) {
        if (auto other = first_conflict(parties[i], lookup)) {
            return fail(
                fmt::format("ERROR: Package '{}' conflicts with '{}'", planned[i].name, *other));
        }
    }
    return {};
}

}  // namespace vesk::add
