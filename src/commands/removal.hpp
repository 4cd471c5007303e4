#pragma once
// Taking one installed package off the system: what `remove` does to each name, and what an
// install does to a package a new one replaces.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::commands {

/// Prints "WARN: '{name}' is required by 'a', 'b'" for the tracked packages that depend on
/// `name`, leaving out those in `leaving`. Fails with "ERROR: Unable to read package
/// dependencies" over SQLite's text.
Result<void> warn_dependents(sqlite3* local_db, const std::string& name,
                             const std::vector<std::string>& leaving);

/// Deletes the paths the manifest of `name` lists (longest first), except those another
/// installed package lists and edited configuration files (saved aside), then its manifest,
/// its rows, and logs the removal. Prints "WARN: No manifest found for {name}" without one.
/// Fails with "ERROR: Invalid package name '{}'" for a name that is no safe path component,
/// the manifest and owner errors, or "ERROR: Unable to remove package in local.db".
/// The run's record names it as removed, or as replaced by `replaced_by` when that is given;
/// the post-transaction hooks its removal matches are recorded with its rows.
Result<void> remove_installed(const std::string& name, const commands::Context& context,
                              std::string_view replaced_by = {});

}  // namespace vesk::commands
