#pragma once
// `vesk info`: what is known about packages, installed or available.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// Prints one block of "LABEL: VALUE" lines per named package, blocks separated by an empty
/// line. Fails with "ERROR: Package '{}' was not found" before printing anything when a
/// name is neither installed nor available.
Result<void> show_info(const std::vector<std::string>& names, const commands::Context& context);

}  // namespace vesk::query
