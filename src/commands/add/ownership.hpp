#pragma once
// What an install records and checks about who owns which path: the reason of each package,
// the paths another package already lists, and the paths a new version no longer ships.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "store/cache_db.hpp"
#include "store/placed_files.hpp"

namespace vesk::add {

/// The reason of the packages named in the requests: `add` records them as explicit,
/// `upgrade` keeps what was recorded.
enum class NamedReason { Explicit, Keep };

/// The reason to register a package with: named with NamedReason::Explicit gives explicit;
/// otherwise the recorded reason, explicit for an installed package without one (installed
/// by an earlier vesk) or a named one, and dependency for the rest.
std::string reason_for(bool named, NamedReason rule, bool installed,
                       const std::optional<std::string>& recorded);

/// Takes in the packages an earlier vesk installed, so that what they own is known, then
/// gives reason_for every entry of the install list. Fails with "ERROR: Unable to record
/// installed packages in local.db" or "ERROR: Unable to read package reasons" over SQLite's
/// text.
Result<std::unordered_map<std::string, std::string>> prepare_ownership(
    const commands::Context& context, const std::vector<store::PackageRecord>& install_list,
    const std::vector<std::string>& requests, NamedReason rule);

/// What an installed package owned before it is installed again: its recorded paths and the
/// lines of its manifest file as it is now (a run killed after rewriting the manifest leaves
/// the new lines there). Nothing for a package that is not installed.
Result<std::vector<std::string>> previous_paths(const commands::Context& context,
                                                const std::string& name);

/// Prints "WARN: '{path}' of '{name}' replaces the file of '{owner}'" for each file or
/// symlink of the data folder that another installed package lists (the first by name).
Result<void> warn_conflicts(sqlite3* local_db, const std::string& name,
                            const std::string& data_folder, const std::vector<std::string>& lines);

/// Deletes the previous paths that the new manifest `lines` and no other installed package
/// list, deepest first, by the rules of `remove`; a path that cannot be deleted prints
/// "WARN: Unable to remove {path}: {error}" and the rest goes on. A configuration file edited
/// since its recorded fact is renamed to the first free "{path}.vesksave[.N]" instead,
/// printing "WARN: {path} was modified; saved as {saved}".
Result<void> drop_unlisted_paths(const commands::Context& context, const std::string& name,
                                 const std::vector<std::string>& previous,
                                 const std::vector<std::string>& lines);

/// The manifest lines a package is registered with: `placed` when its files were placed,
/// else those of the manifest it keeps from before (none when it has none).
std::vector<std::string> registered_paths(const system::Root& root, const std::string& name,
                                          std::optional<std::vector<std::string>> placed);

}  // namespace vesk::add
