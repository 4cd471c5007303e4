#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace vesk::update {

/// Refreshes the sync cache from every configured repository's index.
Result<void> update_repositories(sqlite3* local_db, sqlite3* cache_db);

}  // namespace vesk::update
