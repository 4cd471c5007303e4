#pragma once
// Storing what one attempt at a repository's index fetched: the whole index, or what changed
// by the chunk, with the validators, trust state and kept index that go with it.

#include <sqlite3.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "commands/update/fetch.hpp"

namespace vesk::update {

/// The cache takes the rows; the local database, which an emptied cache leaves alone, the
/// trust state.
struct Databases {
    sqlite3* local;
    sqlite3* cache;
    std::string kept_folder;  // where indexes are kept for updates by the chunk
};

/// How one attempt at a repository's index ended.
struct Attempt {
    std::optional<std::size_t> count;    // stored, or unchanged: the number to print
    std::optional<std::string> failure;  // why this base failed, on one line
    bool invalid = false;                // the failure is an index that does not parse
};

/// Stores what one attempt fetched into `dbs`; a failure of the attempt (the base's answer,
/// an index that does not parse) is returned, not reported. Fails with the database error.
Result<Attempt> store_fetched(const Databases& dbs, const FetchPlan& plan, IndexStream& stream);

}  // namespace vesk::update
