/*
 * Derives a chunk list from the bytes of an index and stores it beside that index.
 * chunk_index_file only reads the file and hands its bytes to write_chunk_list, which builds and
 * renders the whole list before it creates the pending file, so an index that cannot be chunked
 * fails before any output is begun.
 */
#include "repo/chunks.hpp"

#include <fmt/format.h>

#include <span>

#include "base/fs.hpp"
#include "formats/chunk_list.hpp"
#include "repo/output.hpp"

namespace vesk::repo {

std::string chunk_list_path(std::string_view index_path) {
    constexpr std::string_view kJson = ".json";
    if (index_path.ends_with(kJson)) index_path.remove_suffix(kJson.size());
    return fmt::format("{}.chunks", index_path);
}

Result<ChunkedIndex> write_chunk_list(const std::string& index_path, std::string_view index) {
    auto list = formats::make_chunk_list(index);
    if (!list) return fail(fmt::format("{}: {}", index_path, list.error().message));
    const std::string text = formats::render_chunk_list(*list);
    ChunkedIndex written{chunk_list_path(index_path), list->chunks.size()};
    auto file = create_pending_file(written.path);
    if (!file) return std::unexpected(std::move(file.error()));
    // The commit comes only after all bytes are written; a failed write returns without reaching
    // it.
    if (auto done = write_bytes(*file, std::as_bytes(std::span(text))); !done) {
        return std::unexpected(std::move(done.error()));
    }
    if (auto committed = commit_pending_file(*file); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return written;
}

Result<ChunkedIndex> chunk_index_file(const std::string& index_path) {
    auto text = read_file(index_path);
    if (!text) {
        return fail(fmt::format("cannot read {}: {}", index_path, text.error().message));
    }
    return write_chunk_list(index_path, *text);
}

}  // namespace vesk::repo
