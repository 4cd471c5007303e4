#pragma once
// `add --locked FILE`: reading a lock file, checking it against the repositories, and
// resolving its packages to exactly the records it pins.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/add/lock_file.hpp"
#include "commands/add/resolve.hpp"
#include "commands/context.hpp"

namespace vesk::add {

/// The records of `entries`, looked up as NAME@VERSION in the first repository listing that
/// version, with the packages installed at their locked version and digest marked kept.
/// Fails with "ERROR: Package '{name}' version {version} with digest {sha256} is not
/// available" (the record is missing or its hash differs), "ERROR: Package '{name}' needs
/// '{dependency}', which the lock does not list", or a repository list or database error.
Result<LockedSet> check_lock(const std::vector<LockEntry>& entries,
                             const commands::Context& context);

/// Reads and checks the lock file `file` (a host path), then resolves its packages into
/// `resolution` in lock order, dependencies first. Gives the names to register as explicit:
/// the listed packages no other listed package depends on. Fails with "ERROR: Unable to read
/// {file}" over the system error, or as parse_lock and check_lock do, before resolving
/// anything.
Result<std::vector<std::string>> resolve_locked(const std::string& file,
                                                const commands::Context& context,
                                                Resolution& resolution);

}  // namespace vesk::add
