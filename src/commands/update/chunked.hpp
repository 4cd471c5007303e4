#pragma once
// The main thread's part of an update by the chunk: the new index rebuilt from the kept one
// and the fetched chunks, checked whole, and only the rows of the packages in changed chunks
// written.

#include <sqlite3.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/update/fetch.hpp"
#include "commands/update/kept_index.hpp"
#include "formats/signature.hpp"

namespace vesk::update {

/// Fills in what `plan` needs to ask for the chunk list: whether to ask at all (not for a
/// name listed twice), the stored state, and the kept list when the kept index is the one
/// whose rows are stored.
/// Fails with the database error.
Result<void> prepare_chunks(sqlite3* cache_db, const std::string& folder, FetchPlan& plan,
                            bool listed_once);

/// True when `index` has the shape of an index and lists no name twice: only such an index
/// is kept, since an update by the chunk takes the packages of its unchanged chunks as stored.
bool lists_each_name_once(std::string_view index);

/// An index rebuilt from the kept one, and where each of its chunks came from.
struct Rebuilt {
    KeptIndex kept;                   // the frames of the chunks kept are written again as they are
    std::vector<std::size_t> source;  // per chunk of the new list: the kept chunk, or kFetched
    std::size_t count = 0;            // version entries of the new index
};

inline constexpr std::size_t kFetched = static_cast<std::size_t>(-1);

/// Rebuilds the index of `fetched` from the index kept for `plan`'s repository and `missing`
/// (the bytes of the chunks the kept one lacks), checks it against the list (and against
/// `signature` when set) and writes the rows of the packages in changed chunks, as the full
/// update of the same index would leave them (`replace`: a signed repository's rows are
/// exactly its index). Nullopt, with nothing written, when anything does not match: the index
/// is then to be fetched whole. Fails with the database error.
Result<std::optional<Rebuilt>> update_by_chunks(sqlite3* cache_db, const std::string& folder,
                                                const FetchPlan& plan, const FetchedList& fetched,
                                                const std::vector<std::string>& missing,
                                                const formats::SignatureFile* signature,
                                                bool replace);

/// Keeps the rebuilt index with its list: the frames of kept chunks as they are, the fetched
/// chunks compressed. Fails with the OS error.
Result<void> keep_rebuilt(const std::string& folder, std::string_view repository,
                          const Rebuilt& rebuilt, const FetchedList& fetched,
                          const std::vector<std::string>& missing);

}  // namespace vesk::update
