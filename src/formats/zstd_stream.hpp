#pragma once
// Streaming zstd decompression of a file, pulled piece by piece.

#include <zstd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "base/handles.hpp"

namespace vesk::formats {

using ZstdDCtx = std::unique_ptr<ZSTD_DCtx, Closer<ZSTD_freeDCtx>>;

/// One decompression of one file: the file, its context and both buffers.
struct ZstdStream {
    UniqueFd fd;
    ZstdDCtx context;
    std::unique_ptr<std::byte[]> input;
    std::size_t input_capacity = 0;
    ZSTD_inBuffer pending{};  // the part of `input` not yet decompressed
    std::unique_ptr<std::byte[]> output;
    std::size_t output_capacity = 0;
    bool frame_finished = false;  // the last progress ended a frame (false before any frame)
    bool file_done = false;
    // Sees every piece read from the file, in order, when set.
    std::function<void(std::span<const std::byte>)> on_read;
};

/// A stream decompressing the file behind `fd` (owned from now on); fails with zstd's text.
Result<ZstdStream> open_zstd_stream(UniqueFd fd);

/// The next decompressed bytes (valid until the next call), empty at the end of the stream;
/// fails with zstd's text, the OS error of a read, or "incomplete frame" when the file ends
/// before its first frame or inside a frame.
Result<std::span<const std::byte>> pull_zstd(ZstdStream& stream);

}  // namespace vesk::formats
