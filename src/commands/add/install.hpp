#pragma once
// add/ (vesk::add): `vesk add`: resolution, the install driver and its steps, the helper threads.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/add/ownership.hpp"
#include "commands/context.hpp"

namespace vesk::add {

/// Installs the requested packages and their dependencies, printing progress on standard output.
/// `named` says which reason the requested packages are registered with.
Result<void> install_packages(const std::vector<std::string>& requests, bool force,
                              const commands::Context& context,
                              NamedReason named = NamedReason::Explicit);

/// What install_packages prints up to and including the plan, and nothing more: resolution
/// only reads the databases, so this changes nothing.
Result<void> plan_packages(const std::vector<std::string>& requests, bool force,
                           const commands::Context& context);

/// Installs exactly the packages of the lock file `lock_file` (a host path), as
/// install_packages does, after checking the whole lock (see resolve_locked); with `dry_run`
/// it stops after the plan. Listed packages no other listed one needs are registered as
/// explicit, the others keep their reason or become dependencies.
Result<void> add_locked(const std::string& lock_file, bool dry_run,
                        const commands::Context& context);

}  // namespace vesk::add
