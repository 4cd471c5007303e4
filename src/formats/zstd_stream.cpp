#include "formats/zstd_stream.hpp"

#include <unistd.h>
#include <zstd_errors.h>

#include <cerrno>

namespace vesk::formats {
namespace {

// Large output pieces mean fewer, larger writes for the tar reader downstream.
constexpr std::size_t kOutputSize = std::size_t{1} << 20;

std::unexpected<Error> zstd_failure(std::size_t code) { return fail(ZSTD_getErrorName(code)); }

// Refills the input buffer; false at the end of the file.
Result<bool> refill(ZstdStream& stream) {
    ssize_t n;
    do {
        n = ::read(stream.fd.get(), stream.input.get(), stream.input_capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error(errno));
    stream.pending = {stream.input.get(), static_cast<std::size_t>(n), 0};
    if (stream.on_read && n > 0) {
        stream.on_read(std::span<const std::byte>(stream.input.get(), static_cast<std::size_t>(n)));
    }
    return n > 0;
}

}  // namespace

Result<ZstdStream> open_zstd_stream(UniqueFd fd) {
    ZstdStream stream;
    stream.fd = std::move(fd);
    stream.context.reset(ZSTD_createDCtx());
    if (!stream.context) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    if (const std::size_t rc = ZSTD_DCtx_reset(stream.context.get(), ZSTD_reset_session_only);
        ZSTD_isError(rc)) {
        return zstd_failure(rc);
    }
    stream.input_capacity = ZSTD_DStreamInSize();
    stream.input = std::make_unique_for_overwrite<std::byte[]>(stream.input_capacity);
    stream.output_capacity = kOutputSize;
    stream.output = std::make_unique_for_overwrite<std::byte[]>(stream.output_capacity);
    return stream;
}

Result<std::span<const std::byte>> pull_zstd(ZstdStream& stream) {
    ZSTD_outBuffer out{stream.output.get(), stream.output_capacity, 0};
    while (out.pos < out.size) {
        if (stream.pending.pos == stream.pending.size && !stream.file_done) {
            auto more = refill(stream);
            if (!more) return std::unexpected(std::move(more.error()));
            stream.file_done = !*more;
        }
        const std::size_t consumed_before = stream.pending.pos;
        const std::size_t produced_before = out.pos;
        const std::size_t rc = ZSTD_decompressStream(stream.context.get(), &out, &stream.pending);
        if (ZSTD_isError(rc)) return zstd_failure(rc);
        const bool progress = stream.pending.pos != consumed_before || out.pos != produced_before;
        // An idle call between frames reports a header hint, not an unfinished frame.
        if (progress) stream.frame_finished = rc == 0;
        // At the end of the file, zstd may still flush what it holds; stop once it has none.
        if (stream.file_done && !progress) break;
    }
    if (out.pos == 0 && !stream.frame_finished) return fail("incomplete frame");
    return std::span<const std::byte>(stream.output.get(), out.pos);
}

}  // namespace vesk::formats
