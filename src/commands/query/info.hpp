#pragma once
// `vesk info`: what is known about packages, installed or available.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace vesk::query {

/// Prints one block of "LABEL: VALUE" lines per named package, blocks separated by an empty
/// line. Fails with "ERROR: Package '{}' was not found" before printing anything when a
/// name is neither installed nor available.
Result<void> show_info(const std::vector<std::string>& names, const Context& context);

}  // namespace vesk::query
