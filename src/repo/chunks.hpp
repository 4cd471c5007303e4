#pragma once
// Writing the chunk list ("index.chunks") beside an index, so that machines holding the
// previous index fetch only the chunks that changed.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::repo {

/// "DIR/index.chunks" for "DIR/index.json": the index path with ".json" replaced by ".chunks"
/// (or with ".chunks" added when it does not end in ".json").
std::string chunk_list_path(std::string_view index_path);

struct ChunkedIndex {
    std::string path;    // the chunk list written
    std::size_t chunks;  // lines of chunks in it
};

/// Writes the chunk list of `index` (the bytes of the file at `index_path`) beside it, through
/// a temporary file; fails with "{index_path}: not an index at byte {n}" or the write error.
Result<ChunkedIndex> write_chunk_list(const std::string& index_path, std::string_view index);

/// Reads the index file at `index_path` and writes its chunk list; fails with
/// "cannot read {path}: {os error}" or as write_chunk_list does.
Result<ChunkedIndex> chunk_index_file(const std::string& index_path);

}  // namespace vesk::repo
