#pragma once
// The last index stored for each repository, kept in vesk's cache folder beside the chunk
// list it came with, so that the next update fetches only the chunks that changed. The index
// is kept as one zstd frame per chunk: an update copies the frames of unchanged chunks as they
// are and compresses only the new ones.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/large_buffer.hpp"
#include "formats/chunk_list.hpp"
#include "system/paths.hpp"

namespace vesk::update {

/// The folder of the kept indexes under `root`: "/var/cache/vesk/chunks".
std::string kept_folder(const system::Root& root);

/// The chunk list kept for `repository`; nullopt when there is none or it does not read
/// (the next update is then a full one).
std::optional<formats::ChunkList> read_kept_list(const std::string& folder,
                                                 std::string_view repository);

/// A kept index read back, still compressed: each chunk's frame in the file.
struct KeptIndex {
    LargeBuffer compressed;
    std::vector<std::string_view> frames;  // into `compressed`, one per chunk of the list
};

/// The index kept for `repository`, one frame per chunk of `list`; nullopt when it is missing
/// or holds another number of frames (its content is checked as it is decompressed, and what
/// is rebuilt from it against its digest).
std::optional<KeptIndex> read_kept_index(const std::string& folder, std::string_view repository,
                                         const formats::ChunkList& list);

/// Decompresses `frame` into `out`, which it must fill exactly (`length` bytes); false when it
/// does not.
bool decompress_frame(std::string_view frame, char* out, std::size_t length);

/// `chunk` as one zstd frame.
std::string compress_frame(std::string_view chunk);

/// Replaces the kept index of `repository` by `frames` (one per chunk of `list_text`) and its
/// list by `list_text`; fails with the OS error.
Result<void> write_kept_index(const std::string& folder, std::string_view repository,
                              const std::vector<std::string_view>& frames,
                              std::string_view list_text);

/// Keeps `index` whole with `list_text` (its list as fetched) or, when that is empty, the list
/// made here; fails with the OS error, or when the index cannot be cut.
Result<void> keep_index(const std::string& folder, std::string_view repository,
                        std::string_view index, std::string_view list_text);

/// Removes what is kept for `repository`; a missing file is no failure.
void forget_kept_index(const std::string& folder, std::string_view repository);

}  // namespace vesk::update
