#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "commands/add/ownership.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace vesk::add {

/// Installs the requested packages and their dependencies, printing progress on standard output.
/// `named` says which reason the requested packages are registered with.
Result<void> install_packages(const std::vector<std::string>& requests, bool force,
                              const Context& context, NamedReason named = NamedReason::Explicit);

/// What install_packages prints up to and including the plan, and nothing more: resolution
/// only reads the databases, so this changes nothing.
Result<void> plan_packages(const std::vector<std::string>& requests, bool force,
                           const Context& context);

}  // namespace vesk::add
