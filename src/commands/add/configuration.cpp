#include "commands/add/configuration.hpp"

#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "store/ownership.hpp"
#include "system/beneath.hpp"
#include "system/placed_files.hpp"

namespace vesk::add {
namespace {

// What becomes of a new configuration file when the one on disk was edited.
enum class Outcome { place, leave_out, place_beside };

Outcome outcome_for(const commands::Context& context, const system::PlacedFile& fresh,
                    const system::PlacedFile& base) {
    const std::string host_path = context.root.at(fresh.path);
    if (!system::is_modified(host_path, base)) return Outcome::place;
    if (fresh.size == base.size && fresh.sha256 == base.sha256) return Outcome::leave_out;
    // The administrator already made the file the new version brings.
    if (!system::is_modified(host_path, fresh)) return Outcome::place;
    return Outcome::place_beside;
}

// Whether a regular file other than `fresh` is at its path now. In another root a path
// reached through a link out of it counts as none: nothing there is read.
Result<bool> differs_on_disk(const system::Root& root, const system::PlacedFile& fresh) {
    if (!root.is_host()) {
        const std::size_t slash = fresh.path.rfind('/');
        auto outside =
            system::leads_outside(root, fresh.path.substr(0, std::max<std::size_t>(slash, 1)));
        if (!outside) return std::unexpected(outside.error());
        if (*outside) return false;
    }
    return system::is_modified(root.at(fresh.path), fresh);
}

// The configuration files of `placed` that are on disk already, differ from the package's,
// and belong to no installed package: the administrator's own, which the copy would lose.
Result<std::unordered_set<std::string>> unowned_files(
    const commands::Context& context, const std::string& name,
    const std::vector<system::PlacedFile>& placed,
    const std::unordered_map<std::string, system::PlacedFile>& bases,
    const std::vector<std::string>& previous) {
    const std::unordered_set<std::string_view> listed(previous.begin(), previous.end());
    std::vector<std::string> candidates;
    for (const auto& fact : placed) {
        if (fact.kind != system::PlacedKind::file || bases.contains(fact.path) ||
            listed.contains(fact.path) ||
            !system::is_protected(fact.path, context.settings.protected_paths)) {
            continue;
        }
        auto differs = differs_on_disk(context.root, fact);
        if (!differs) return std::unexpected(differs.error());
        if (*differs) candidates.push_back(fact.path);
    }
    std::unordered_set<std::string> unowned;
    if (candidates.empty()) return unowned;
    auto owners = store::other_owners(context.local_db, candidates, name);
    if (!owners) return fail_over(owners.error(), "ERROR: Unable to read package owners");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!(*owners)[i]) unowned.insert(std::move(candidates[i]));
    }
    return unowned;
}

// Moves the package's file at `path` out of the copy: deleted, or renamed to "{path}.vesknew".
Result<void> set_aside(const std::string& name, const std::string& data_folder,
                       const std::string& path, Outcome outcome) {
    const std::string source = data_folder + path;
    const bool moved = outcome == Outcome::leave_out
                           ? unlink(source.c_str()) == 0
                           : rename(source.c_str(), (source + ".vesknew").c_str()) == 0;
    if (!moved) {
        return fail_over(os_error(errno), fmt::format("ERROR: Failed to copy files for {}", name));
    }
    if (outcome == Outcome::place_beside) {
        fmt::print("WARN: {} was modified; the new version is saved as {}.vesknew\n", path, path);
    }
    return {};
}

}  // namespace

Result<std::vector<system::PlacedFile>> keep_edited_configuration(
    const commands::Context& context, const std::string& name, const std::string& data_folder,
    std::vector<system::PlacedFile> placed,
    const std::optional<std::vector<system::PlacedFile>>& recorded,
    const std::vector<std::string>& previous) {
    const auto bases = system::configuration_files(recorded, context.settings.protected_paths);
    auto unowned = unowned_files(context, name, placed, bases, previous);
    if (!unowned) return std::unexpected(unowned.error());
    for (auto& fact : placed) {
        if (unowned->contains(fact.path)) {
            // The package's file is what the one on disk counts as an edit of from now on.
            if (auto aside = set_aside(name, data_folder, fact.path, Outcome::place_beside);
                !aside) {
                return std::unexpected(aside.error());
            }
            continue;
        }
        if (fact.kind != system::PlacedKind::file) continue;
        const auto base = bases.find(fact.path);
        if (base == bases.end()) continue;
        const Outcome outcome = outcome_for(context, fact, base->second);
        if (outcome == Outcome::place) continue;
        if (auto aside = set_aside(name, data_folder, fact.path, outcome); !aside) {
            return std::unexpected(aside.error());
        }
        // Later upgrades compare against the file the edit was made to.
        fact = base->second;
    }
    return placed;
}

}  // namespace vesk::add
