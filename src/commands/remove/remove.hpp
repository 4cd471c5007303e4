#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace vesk::remove {

/// Deletes the named packages' files by their manifests, then their rows.
Result<void> remove_packages(const std::vector<std::string>& names, sqlite3* local_db);

}  // namespace vesk::remove
