#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace vesk::upgrade {

/// Reinstalls every installed package whose available version differs.
Result<void> upgrade_packages(sqlite3* local_db, sqlite3* cache_db);

}  // namespace vesk::upgrade
