#pragma once
// What the last full update of each repository was answered with (table `repo_validators` of
// the sync cache, beside repo_cache and repo_trust, which it never alters): the base address
// it came from, the response's validators and the number of versions it stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace vesk::store {

struct IndexValidators {
    std::string repository;
    std::string base_url;       // as configured (the repository's own or a mirror's)
    std::string document;       // the file the validators are of: index.json or index.json.sig
    std::string etag;           // empty: the response had none
    std::string last_modified;  // empty: the response had none
    std::int64_t count = 0;     // the number its "Updated" line printed
};

/// The stored validators of `repository`; nullopt when it has none or the table is missing.
/// Fails with the database error.
Result<std::optional<IndexValidators>> find_validators(sqlite3* db, std::string_view repository);

/// Creates the table when missing and stores `validators`, replacing the earlier row.
Result<void> store_validators(sqlite3* db, const IndexValidators& validators);

/// Deletes the row of `repository`; writes nothing when there is none (or no table).
Result<void> forget_validators(sqlite3* db, std::string_view repository);

}  // namespace vesk::store
