// The chunk list reader. It is strict, so every list it accepts is in the one form the writer
// produces: written out again it must give the same bytes, and its chunks must add up to the
// index it names.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/chunk_list.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto list = vesk::formats::read_chunk_list(text);
    if (!list) {
        vesk::fuzz::check(list.error().message.starts_with("line "), "an error without its line");
        return 0;
    }
    vesk::fuzz::check(vesk::formats::render_chunk_list(*list) == text,
                      "the list written out again differs");
    std::uint64_t total = 0;
    for (const auto& chunk : list->chunks) {
        vesk::fuzz::check(chunk.length > 0, "an empty chunk read");
        total += chunk.length;
    }
    vesk::fuzz::check(total == list->index_size, "chunks that do not add up to the index");
    // The same bytes cut as an index: a failure or lengths that cover it exactly.
    if (const auto lengths = vesk::formats::chunk_lengths(text)) {
        std::uint64_t covered = 0;
        for (auto length : *lengths) covered += length;
        vesk::fuzz::check(covered == size, "chunk lengths that do not cover the index");
    }
    return 0;
}
