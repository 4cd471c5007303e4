#pragma once
// Refusing an install list whose packages conflict with each other or with the system.

#include <sqlite3.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "store/cache_db.hpp"

namespace vesk::add {

/// Checks every planned package against every installed package (but those the list installs
/// again and those in `replaced`, which leave) and every other planned package; a conflict
/// either side lists counts (store::conflict_matches), a package never conflicts with a
/// package of its own name. Fails with "ERROR: Package '{a}' conflicts with '{b}'" for the
/// first pair in install-list order of `a`, then by the name of `b`; or with SQLite's text.
Result<void> check_conflicts(sqlite3* local_db, const std::vector<store::PackageRecord>& planned,
                             const std::unordered_set<std::string>& replaced);

}  // namespace vesk::add
