// The repository list: every entry is a trimmed, non-empty, non-comment line of the text, in
// order, and splits at its first space into the base address and the name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "config/repositories.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vesk::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = vesk::config::parse_repositories(text);

    std::size_t from = 0;  // entries appear in text order, each inside one line
    std::size_t named = 0;
    for (const std::string& entry : entries) {
        check(!entry.empty(), "an empty entry");
        check(entry.find('\n') == std::string::npos, "an entry spans lines");
        check(!entry.starts_with('#'), "a comment taken as an entry");
        check(vesk::trim_white_space(entry) == entry, "an entry with white space around");
        const std::size_t at = text.find(entry, from);
        check(at != std::string_view::npos, "an entry that is not in the text, in order");
        from = at + entry.size();

        const auto split = vesk::config::split_entry(entry);
        const std::size_t space = entry.find(' ');
        check(split.has_value() == (space != std::string::npos), "split despite no space");
        if (!split) continue;
        ++named;
        check(split->base_url.find(' ') == std::string::npos, "a space in the base address");
        check(split->base_url + " " + split->name == entry, "the split loses text");
    }

    const auto names = vesk::config::repository_names(entries);
    check(names.size() == named, "names do not match the entries that have one");
    return 0;
}
