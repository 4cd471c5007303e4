#pragma once
// What is known about installed packages, as the query commands and orphan removal see it.
// A tracked package's paths, dependencies and reason are read from the ownership tables; an
// untracked one (installed by an earlier vesk, or a local.db without those tables) has them
// derived on the fly: its manifest's lines, the dependency names of its installed version's
// cached record, and the reason "explicit".

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/context.hpp"
#include "store/local_db.hpp"

namespace vesk::commands {

struct Installed {
    sqlite3* local_db;
    sqlite3* cache_db;
    bool tables;                            // the ownership tables exist
    std::vector<std::string> repositories;  // configured repository names, in order
    system::Root root;                      // where manifests are read
    formats::VersionOrder version_order;    // which version of a name is the newest
};

/// Reads what every query needs first. An unusable repository list means that no repository
/// is configured, as for upgrade.
Result<Installed> load_installed(const commands::Context& context);

/// The lines of the manifest of `name`; none when the name is not one safe path component
/// or there is no manifest. Fails with "ERROR: Unable to read package manifest {path}".
Result<std::vector<std::string>> manifest_lines(const system::Root& root, std::string_view name);

/// The dependency names of the installed `package`.
Result<std::vector<std::string>> installed_depends(const Installed& facts,
                                                   const store::InstalledPackage& package);

/// "explicit" or "dependency" for the installed `name`.
Result<std::string> installed_reason(const Installed& facts, std::string_view name);

/// The installed packages that depend on `name`, by name.
Result<std::vector<std::string>> installed_dependents(const Installed& facts,
                                                      std::string_view name);

/// An untracked installed package and its manifest's lines.
struct UntrackedPaths {
    store::InstalledPackage package;
    std::vector<std::string> paths;
};

/// The manifests of the untracked installed packages, read once for many lookups.
Result<std::vector<UntrackedPaths>> untracked_paths(const Installed& facts);

/// The installed packages whose paths hold `path`, by name; `untracked` comes from
/// untracked_paths.
Result<std::vector<store::InstalledPackage>> path_owners(
    const Installed& facts, const std::vector<UntrackedPaths>& untracked, std::string_view path);

/// Installed as a dependency and needed by no installed package, by name.
Result<std::vector<store::InstalledPackage>> orphans(const Installed& facts);

/// What `remove --orphans` removes, in its order: the orphans, then the packages that only
/// those needed, and so on until none is left; sorted in byte order within each round.
Result<std::vector<std::string>> orphan_rounds(const Installed& facts);

/// Puts the message common to database failures of the query commands over `error`.
std::unexpected<Error> read_failure(Error error);

}  // namespace vesk::commands
