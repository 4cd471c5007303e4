#pragma once
// Writing a repository's index into the sync cache, one transaction per repository.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands/update/index.hpp"
#include "formats/json.hpp"
#include "store/cache_db.hpp"

namespace vesk::update {

/// How storing an index read from a stream ended, short of a database failure.
struct StoreOutcome {
    std::size_t count = 0;               // version entries stored
    std::optional<std::string> invalid;  // the reader's error: nothing was stored
    bool repeated_name = false;          // unsigned index listing a name twice: nothing stored
};

/// Reads the index from `source` and writes its rows as they are read, inside one
/// transaction that is rolled back when the index turns out invalid. For a signed repository
/// (`replace`) the repository's earlier rows are replaced by exactly the index's rows; its
/// trust state is the caller's to store once they are committed. An unsigned index that lists a
/// name twice is rolled back too (`repeated_name`): the earlier rows it overwrote cannot be told
/// apart any more, so the caller stores it with store_index instead. Fails with the database error.
Result<StoreOutcome> store_streamed(sqlite3* cache_db, std::string_view repository,
                                    formats::JsonSource source, bool replace);

/// Stores a whole index held in memory in one transaction; returns the rows written.
Result<std::size_t> store_index(sqlite3* cache_db, const RepositoryIndex& index,
                                std::string_view repository);

/// The packages of an index read in pieces, in file order.
using PackageList = std::vector<std::pair<std::string, std::vector<PackageVersion>>>;

/// Writes what changed between two indexes in one transaction: the rows of `dropped` names
/// are deleted first (a signed repository's, whose rows are exactly its index), then the
/// versions of `packages` inserted or replaced. Fails with the database error.
Result<void> store_changes(sqlite3* cache_db, std::string_view repository,
                           const std::vector<std::string>& dropped, const PackageList& packages);

}  // namespace vesk::update
