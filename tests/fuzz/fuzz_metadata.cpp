// The package metadata reader. A document that reads is written out again, as an object and
// as an array, and both must read back the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/add/metadata.hpp"
#include "fuzz_support.hpp"

namespace {

using vesk::add::PackageMetadata;

// Writes an optional flag as one of three words, so that an unset flag stays distinct from false.
// Parsed metadata is rendered once as the expected text, then written in two JSON shapes, and each
// shape is parsed and rendered again for comparison. Both shapes write an unset flag as null,
// which must read back as unset.
std::string flag(const std::optional<bool>& value) {
    return value ? (*value ? "true" : "false") : "null";
}

std::string render(const PackageMetadata& m) {
    using vesk::fuzz::json_string;
    return json_string(m.name) + json_string(m.version) + json_string(m.description) +
           json_string(m.maintainer) + json_string(m.arch) + flag(m.pre_install) +
           flag(m.post_install);
}

// The keys stand in a different order from the array's values, so the reader has to go by key and
// not by position.
std::string as_object(const PackageMetadata& m) {
    using vesk::fuzz::json_string;
    return "{\"post_install\":" + flag(m.post_install) + ",\"arch\":" + json_string(m.arch) +
           ",\"maintainer\":" + json_string(m.maintainer) +
           ",\"description\":" + json_string(m.description) +
           ",\"version\":" + json_string(m.version) + ",\"name\":" + json_string(m.name) +
           ",\"pre_install\":" + flag(m.pre_install) + "}";
}

// Here position alone tells the fields apart, so the order must be the one the reader expects, and
// null holds the place of an unset flag.
std::string as_array(const PackageMetadata& m) {
    using vesk::fuzz::json_string;
    return "[" + json_string(m.name) + "," + json_string(m.version) + "," +
           json_string(m.description) + "," + json_string(m.maintainer) + "," +
           json_string(m.arch) + "," + flag(m.pre_install) + "," + flag(m.post_install) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto metadata = vesk::add::parse_package_metadata(text);
    if (!metadata) {
        vesk::fuzz::check(!metadata.error().message.empty(), "an error without a message");
        return 0;
    }
    const std::string expected = render(*metadata);
    for (const std::string& again : {as_object(*metadata), as_array(*metadata)}) {
        const auto reread = vesk::add::parse_package_metadata(again);
        // This comes before the result is dereferenced on the next line, which relies on a failed
        // check not returning.
        vesk::fuzz::check(reread.has_value(), "metadata written out again does not read");
        vesk::fuzz::check(render(*reread) == expected, "metadata written out again differs");
    }
    return 0;
}
