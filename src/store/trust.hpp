#pragma once
// What vesk last trusted of each signed repository: kept in the local database, below
// /var/lib/vesk, so that an emptied cache never lets an older signed index in again.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::store {

/// What was last trusted of a signed repository (table `repo_trust` of the local database).
struct TrustState {
    std::string repository;
    std::string key_id;
    std::int64_t serial = 0;
    std::int64_t created = 0;
    std::int64_t expires = 0;
    std::string index_sha256;
};

/// The trust state of `repository`, or nullopt when it has none (or the table is missing:
/// it is created by the first signed update only).
Result<std::optional<TrustState>> find_trust(sqlite3* db, std::string_view repository);

/// Creates the trust table when missing and stores `state`, replacing the earlier one.
Result<void> store_trust(sqlite3* db, const TrustState& state);

/// Forgets the trust state of `repository`; nothing to do when it has none.
Result<void> forget_trust(sqlite3* db, std::string_view repository);

/// Carries the trust state an earlier vesk kept in the sync cache over to the local database,
/// once: when the local database has no trust table yet and the cache has one. The error is
/// SQLite's text.
Result<void> adopt_trust(sqlite3* local_db, sqlite3* cache_db);

}  // namespace vesk::store
