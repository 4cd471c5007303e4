// The signature file reader. It is strict, so every file it accepts is in the one form the
// writer produces: written out again it must give the same bytes, and the signed part must
// be exactly everything before the last line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/signature.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = vesk::formats::parse_signature_file(text);
    if (!file) {
        vesk::fuzz::check(!file.error().message.empty(), "an error without a text");
        return 0;
    }
    vesk::fuzz::check(size <= vesk::formats::kMaxSignatureFileSize,
                      "a file past the size limit read");
    vesk::fuzz::check(vesk::formats::render_signature_file(*file) == text,
                      "the file written out again differs");
    const std::string covered = vesk::formats::signed_text(*file);
    vesk::fuzz::check(
        text.starts_with(covered) && text.substr(covered.size()).starts_with("signature "),
        "the signed part is not everything before the signature line");
    vesk::fuzz::check(file->expires > file->created, "an expiry not after the creation read");
    return 0;
}
