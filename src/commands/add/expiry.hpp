#pragma once
// The refusal to install from a signed repository whose trusted index has expired.

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "store/cache_db.hpp"
#include "store/trust.hpp"
#include "system/paths.hpp"

namespace vesk::add {

/// Fails with "ERROR: The index of repository '{}' expired on {} UTC. Run 'vesk update'" when
/// a package of `plan` comes from a signed repository (the first one configured in `root`
/// listing its
/// version, as the download will pick) whose trusted index expired before `now` (default:
/// the current time). Unsigned repositories pass.
Result<void> check_index_expiry(sqlite3* local_db, sqlite3* cache_db, const system::Root& root,
                                const std::vector<store::PackageRecord>& plan,
                                std::int64_t now = -1);

}  // namespace vesk::add
