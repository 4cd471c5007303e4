#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace vesk::add {

/// Installs the requested packages and their dependencies, printing progress on standard output.
Result<void> install_packages(const std::vector<std::string>& requests, bool force,
                              sqlite3* local_db, sqlite3* cache_db);

/// What install_packages prints up to and including the plan, and nothing more: resolution
/// only reads the databases, so this changes nothing.
Result<void> plan_packages(const std::vector<std::string>& requests, bool force,
                           sqlite3* local_db, sqlite3* cache_db);

}  // namespace vesk::add
