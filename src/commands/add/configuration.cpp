#include "commands/add/configuration.hpp"

#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

Result<std::vector<system::PlacedFile>> keep_edited_configuration(
    const commands::Context& context, const std::string& name, const std::string& data_folder,
    std::vector<system::PlacedFile> placed,
    const std::optional<std::vector<system::PlacedFile>>& recorded) {
    const auto bases = system::configuration_files(recorded, context.settings.protected_paths);
    if (bases.empty()) return placed;
    for (auto& fact : placed) {
        if (fact.kind != system::PlacedKind::file) continue;
        const auto base = bases.find(fact.path);
        if (base == bases.end()) continue;
        const Outcome outcome = outcome_for(context, fact, base->second);
        if (outcome == Outcome::place) continue;
        const std::string source = data_folder + fact.path;
        const bool moved = outcome == Outcome::leave_out
                               ? unlink(source.c_str()) == 0
                               : rename(source.c_str(), (source + ".vesknew").c_str()) == 0;
        if (!moved) {
            return fail_over(os_error(errno),
                             fmt::format("ERROR: Failed to copy files for {}", name));
        }
        if (outcome == Outcome::place_beside) {
            fmt::print("WARN: {} was modified; the new version is saved as {}.vesknew\n", fact.path,
                       fact.path);
        }
        // Later upgrades compare against the file the edit was made to.
        fact = base->second;
    }
    return placed;
}

}  // namespace vesk::add
