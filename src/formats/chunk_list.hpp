#pragma once
// The chunk list beside an index ("index.chunks"): the index's size and SHA-256, then the
// length and SHA-256 of each of its chunks in file order; and the cutting of an index into
// chunks of whole package entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk::formats {

inline constexpr std::string_view kChunkListHeader = "# vesk chunks 1";
/// A list longer than this is refused unread (about 14 million chunks).
inline constexpr std::size_t kMaxChunkListSize = 1 << 30;

struct Chunk {
    std::uint64_t length = 0;
    std::string sha256;  // 64 lowercase hex digits
};

struct ChunkList {
    std::uint64_t index_size = 0;
    std::string index_sha256;
    std::vector<Chunk> chunks;  // their lengths add up to index_size
};

/// Reads a chunk list: the header line, "SIZE SHA256", then "LENGTH SHA256" per chunk, each
/// line ending in "\n", decimal numbers without leading zeros, chunks not empty and adding up
/// to the size. Fails with "line {n}: {what}".
Result<ChunkList> read_chunk_list(std::string_view text);

/// The text read_chunk_list reads.
std::string render_chunk_list(const ChunkList& list);

/// One package entry of an index: the name as written between its quotes, and where the
/// entry's bytes start (its opening quote) and end (after its value).
struct IndexEntry {
    std::string_view name;
    std::size_t begin = 0;
    std::size_t end = 0;
};

/// Calls `visit` with each package entry of an index document, in file order; fails as
/// scan_index_entries does (after visiting the entries before the fault).
Result<void> visit_index_entries(std::string_view index,
                                 const std::function<void(const IndexEntry&)>& visit);

/// The package entries of an index document, in file order. Only the shape is checked (an
/// object of names and values, strings closed, brackets balanced), not the values; fails with
/// "not an index at byte {n}".
Result<std::vector<IndexEntry>> scan_index_entries(std::string_view index);

/// The 64-bit FNV-1a hash of `name`, the bytes between its quotes.
std::uint64_t name_hash(std::string_view name);

/// True when the chunk that holds the entry of `name` ends after it: when its name_hash
/// leaves 0 or 1 divided by 21.
bool cuts_after(std::string_view name);

/// The chunk lengths of `index`: a chunk ends before the entry that follows an entry whose
/// name cuts_after (the bytes between two entries go with the one before). Fails as
/// scan_index_entries does.
Result<std::vector<std::uint64_t>> chunk_lengths(std::string_view index);

/// The chunk list of `index`. Fails as scan_index_entries does.
Result<ChunkList> make_chunk_list(std::string_view index);

}  // namespace vesk::formats
