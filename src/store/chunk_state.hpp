#pragma once
// What vesk keeps to update a repository by the chunk (table `repo_chunk_state` of the sync
// cache): the digest of the index whose rows the cache holds, the validators of the chunk
// list that came with it, and whether the repository answered that it has no chunk list.

#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace vesk::store {

struct ChunkState {
    std::string repository;
    std::string index_sha256;   // of the index whose rows are stored; empty: none kept
    std::string base_url;       // the list's validators are of this base
    std::string etag;           // of the chunk list; empty: none
    std::string last_modified;  // of the chunk list; empty: none
    bool no_chunks = false;     // the list was missing when last asked for
};

/// The state of `repository`; nullopt when it has none or the table is missing. Fails with
/// the database error.
Result<std::optional<ChunkState>> find_chunk_state(sqlite3* db, std::string_view repository);

/// Creates the table when missing and stores `state`, replacing the earlier row.
Result<void> store_chunk_state(sqlite3* db, const ChunkState& state);

/// Deletes the row of `repository`; writes nothing when there is none (or no table).
Result<void> forget_chunk_state(sqlite3* db, std::string_view repository);

}  // namespace vesk::store
