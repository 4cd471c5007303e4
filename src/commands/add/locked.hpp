#pragma once
// `add --locked FILE`: reading a lock file, checking it against the repositories, and
// resolving its packages to exactly the records it pins.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/add/resolve.hpp"
#include "commands/context.hpp"

namespace vesk::add {

inline constexpr std::string_view kLockHeader = "# vesk lock 1";

/// One package line of a lock file.
struct LockEntry {
    std::string name;
    std::string version;
    std::string sha256;
};

/// The package lines of a lock file's text, in file order: line 1 is exactly kLockHeader,
/// blank lines are skipped, every other line is "NAME VERSION SHA256" (single spaces; name
/// and version each one safe path component; 64 lowercase hex digits) and names a package
/// no earlier line names. Fails with "ERROR: {file}:{line}: malformed lock line" for the
/// first line that is not so, counted from 1.
Result<std::vector<LockEntry>> parse_lock(std::string_view text, std::string_view file);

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
