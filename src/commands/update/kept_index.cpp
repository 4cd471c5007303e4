/*
 * Stores a repository's index on disk as one zstd frame per chunk beside the text of its chunk
 * list, and reads the pair back. Writing goes through keep_index, which cuts and compresses a
 * whole index, or straight into write_kept_index when the caller already holds the frames. Reading
 * takes the list first, since read_kept_index needs its chunk count to split the file into frames,
 * which decompress_frame then expands one by one. The readers answer a missing or damaged file
 * with nullopt or false, while the writers return an error.
 */
#include "commands/update/kept_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fs.hpp"
#include "base/handles.hpp"
#include "system/manifest.hpp"

namespace vesk::update {
namespace {

using ZstdCCtx = std::unique_ptr<ZSTD_CCtx, Closer<ZSTD_freeCCtx>>;
using ZstdDCtx = std::unique_ptr<ZSTD_DCtx, Closer<ZSTD_freeDCtx>>;

// Level 1: an update compresses only its new chunks, but a full one every chunk of the index,
// and the file is read back far more often than a stronger level would save.
constexpr int kLevel = 1;

std::string index_path(const std::string& folder, std::string_view repository) {
    return fmt::format("{}/{}.index.zst", folder, repository);
}

std::string list_path(const std::string& folder, std::string_view repository) {
    return fmt::format("{}/{}.chunks", folder, repository);
}

// write may take fewer bytes than offered, so the view shrinks by what was taken until nothing is
// left; a call interrupted by a signal is repeated.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes `pieces` to `path` through a temporary file renamed over it.
Result<void> replace_file(const std::string& path, const std::vector<std::string_view>& pieces) {
    const std::string temp = path + ".new";
    // O_TRUNC clears what an interrupted run left under the same name, and O_NOFOLLOW makes the
    // open fail if that name is a symbolic link.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return std::unexpected(os_error(errno));
    for (std::string_view piece : pieces) {
        if (auto written = write_all(fd.get(), piece); !written) {
            ::unlink(temp.c_str());
            return written;
        }
    }
    // Both names are in one folder, so the rename swaps the file in one step: a reader opens
    // either the old content or the new, not a half-written mix.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error(error));
    }
    return {};
}

}  // namespace

std::string kept_folder(const system::Root& root) {
    return root.at(system::kCacheDbFolder) + "/chunks";
}

std::optional<formats::ChunkList> read_kept_list(const std::string& folder,
                                                 std::string_view repository) {
    // The name becomes part of a file name, so it is checked before a path is built from it.
    if (!system::is_safe_name(repository)) return std::nullopt;
    auto text = read_file(list_path(folder, repository));
    if (!text) return std::nullopt;
    auto list = formats::read_chunk_list(*text);
    if (!list) return std::nullopt;
    return std::move(*list);
}

std::optional<KeptIndex> read_kept_index(const std::string& folder, std::string_view repository,
                                         const formats::ChunkList& list) {
    auto compressed = read_large_file(index_path(folder, repository).c_str());
    if (!compressed) return std::nullopt;
    // The frames are views into this buffer, so they are cut only after it has moved into `kept`,
    // and they must not be used once it is gone.
    KeptIndex kept{std::move(*compressed), {}};
    kept.frames.reserve(list.chunks.size());
    std::string_view rest = kept.compressed.view();
    for (std::size_t c = 0; c < list.chunks.size(); ++c) {
        // The frame's length comes from zstd walking its block headers, without decompressing.
        // With 3 chunks listed and 2 frames in the file, the third call gets empty input, which
        // zstd reports as an error.
        const std::size_t size = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
        if (ZSTD_isError(size)) return std::nullopt;
        kept.frames.push_back(rest.substr(0, size));
        rest.remove_prefix(size);
    }
    // Bytes left over mean more frames than listed chunks, so frame and chunk numbers could not be
    // trusted to match.
    if (!rest.empty()) return std::nullopt;
    return kept;
}

bool decompress_frame(std::string_view frame, char* out, std::size_t length) {
    // One context for the run: updates run on the main thread alone.
    static ZstdDCtx context(ZSTD_createDCtx());
    if (!context) return false;
    // zstd writes at most `length` bytes and fails if the frame holds more; a shorter result is
    // caught by the size comparison. After false, `out` may be partly overwritten.
    const std::size_t size =
        ZSTD_decompressDCtx(context.get(), out, length, frame.data(), frame.size());
    return !ZSTD_isError(size) && size == length;
}

std::string compress_frame(std::string_view chunk) {
    thread_local ZstdCCtx context(ZSTD_createCCtx());
    // The bound is zstd's worst case for this input size, so room cannot run out; the frame is
    // trimmed to its real size afterwards.
    std::string frame(ZSTD_compressBound(chunk.size()), '\0');
    const std::size_t size = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(),
                                               chunk.data(), chunk.size(), kLevel);
    // Only a context that could not be made fails here; an empty frame then makes the kept
    // index unreadable, and the next update a full one.
    frame.resize(ZSTD_isError(size) ? 0 : size);
    return frame;
}

Result<void> write_kept_index(const std::string& folder, std::string_view repository,
                              const std::vector<std::string_view>& frames,
                              std::string_view list_text) {
    if (!system::is_safe_name(repository)) return fail("not a safe file name");
    if (auto made = create_folders(folder); !made) return made;
    // The two files are replaced separately, so a failure in between leaves new frames beside the
    // old list. Readers therefore compare the frame count and each chunk's length with the list.
    if (auto written = replace_file(index_path(folder, repository), frames); !written) {
        return written;
    }
    return replace_file(list_path(folder, repository), {list_text});
}

Result<void> keep_index(const std::string& folder, std::string_view repository,
                        std::string_view index, std::string_view list_text) {
    // Declared outside the branch because `list_text` may point into it until the files are
    // written.
    std::string made;
    if (list_text.empty()) {
        auto list = formats::make_chunk_list(index);
        if (!list) return std::unexpected(std::move(list.error()));
        made = formats::render_chunk_list(*list);
        list_text = made;
    }
    // A list made here is parsed back as well, so in both cases the cuts follow exactly the text
    // that is stored.
    auto list = formats::read_chunk_list(list_text);
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<std::string> owned;
    owned.reserve(list->chunks.size());
    std::size_t offset = 0;
    for (const auto& chunk : list->chunks) {
        // Chunks lie end to end in the index: lengths 100 and 50 give the cuts 0 to 100 and 100 to
        // 150.
        owned.push_back(compress_frame(index.substr(offset, chunk.length)));
        offset += chunk.length;
    }
    const std::vector<std::string_view> frames(owned.begin(), owned.end());
    return write_kept_index(folder, repository, frames, list_text);
}

// Losing either file is enough to make the next read give nullopt, so the results of unlink are
// not looked at.
void forget_kept_index(const std::string& folder, std::string_view repository) {
    if (!system::is_safe_name(repository)) return;
    ::unlink(index_path(folder, repository).c_str());
    ::unlink(list_path(folder, repository).c_str());
}

}  // namespace vesk::update
