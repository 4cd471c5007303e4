#pragma once
// Configuration files the administrator edited survive a reinstall or an upgrade, and one no
// package owns survives an install: the new version's file is left out of the copy, or placed
// beside the one on disk.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "system/placed_files.hpp"

namespace vesk::add {

/// For each file of `placed` (the new version's facts) that is a configuration file whose
/// content on disk differs from its `recorded` fact: when the new file equals the recorded
/// one, deletes it from `data_folder`; when it equals the file on disk, leaves it; otherwise
/// renames it there to "{path}.vesknew" and prints "WARN: {path} was modified; the new
/// version is saved as {path}.vesknew". Gives the facts to register: `placed`, with the
/// recorded fact for each path whose file on disk stays. A configuration file that is on disk
/// with other content and that no installed package lists (neither another package nor the
/// `previous` paths of this one) is placed beside in the same way, its new fact kept. Fails
/// with "ERROR: Failed to copy files for {name}" over the OS error, or "ERROR: Unable to read
/// package owners" over SQLite's text.
Result<std::vector<system::PlacedFile>> keep_edited_configuration(
    const commands::Context& context, const std::string& name, const std::string& data_folder,
    std::vector<system::PlacedFile> placed,
    const std::optional<std::vector<system::PlacedFile>>& recorded,
    const std::vector<std::string>& previous);

}  // namespace vesk::add
