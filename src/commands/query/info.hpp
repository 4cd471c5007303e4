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
/// name is neither installed nor available. With `json`, prints
/// `{"schema":1,"packages":[...]}` instead: an installed package with its name, version,
/// installed (true), reason, origin, installed_at, depends, required_by and files; one only
/// available with its name, the version and repository a bare-name install picks, installed
/// (false) and that version's depends.
Result<void> show_info(const std::vector<std::string>& names, const commands::Context& context,
                       bool json);

}  // namespace vesk::query
