// mirrors.conf: every entry is two blank-free fields of one line of the text, in order; the
// entries written back out read the same; a mirror is tried after its repository's address
// and replaces that address's prefix only at a "/" boundary.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/mirrors.hpp"
#include "fuzz_support.hpp"

namespace {

using vesk::fuzz::check;

// Tests a field for the characters that would split it when an entry is written as one line. The
// entry point parses the text, checks the warnings, then follows the entries' fields through the
// text while running check_lookup on each entry against the full list. It also collects the
// entries as plain lines, which are parsed again and compared in order.
bool has_blank(std::string_view field) {
    return field.find_first_of(" \t\n") != std::string_view::npos;
}

void check_lookup(const vesk::config::MirrorEntry& entry,
                  const std::vector<vesk::config::MirrorEntry>& entries) {
    const auto bases = vesk::config::bases_of(entry.base_url, entries);
    check(!bases.empty() && bases.front() == entry.base_url, "the address itself not first");
    // The search starts after the first address, so an entry whose mirror equals its own base
    // still needs a second copy in the list. The check above makes sure there is a first element
    // to skip.
    check(std::find(bases.begin() + 1, bases.end(), entry.mirror_url) != bases.end(),
          "a mirror missing from its repository's addresses");

    const std::string_view from = vesk::config::without_trailing_slashes(entry.base_url);
    const std::string url = entry.base_url + "/index.json";
    const std::string replaced = vesk::config::replace_base(url, entry.base_url, entry.mirror_url);
    // A base such as "//" is empty once its slashes are gone, leaving no prefix to match, so the
    // result must be empty and the remaining checks do not apply.
    if (from.empty()) {
        check(replaced.empty(), "an address made only of '/' replaced");
        return;
    }
    // Extra slashes stay with the path: base "r/" gives "r//index.json", so with mirror "m/" the
    // result must be "m//index.json".
    const std::string_view rest = std::string_view(url).substr(from.size());
    check(replaced == std::string(vesk::config::without_trailing_slashes(entry.mirror_url)) +
                          std::string(rest),
          "the replaced address loses its path");
    // For base "r/" this asks about "rx/index.json", which begins with "r" but belongs to another
    // component; an empty result means no replacement.
    check(vesk::config::replace_base(std::string(from) + "x/index.json", entry.base_url,
                                     entry.mirror_url)
              .empty(),
          "a prefix replaced inside a path component");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vesk::config::parse_mirrors(text, "mirrors.conf");
    const auto& entries = parsed.mirrors;
    for (const auto& warning : parsed.warnings) {
        check(warning.starts_with("WARN: mirrors.conf:"), "a warning that names no line");
    }

    std::size_t from = 0;  // the fields appear in the text in entry order
    std::string again;
    for (const auto& entry : entries) {
        check(!entry.base_url.empty() && !entry.mirror_url.empty(), "an empty field");
        check(!has_blank(entry.base_url) && !has_blank(entry.mirror_url), "a blank in a field");
        check(!entry.base_url.starts_with('#'), "a comment taken as an entry");
        for (const std::string& field : {entry.base_url, entry.mirror_url}) {
            const std::size_t at = text.find(field, from);
            check(at != std::string_view::npos, "a field that is not in the text, in order");
            // Moving past the match keeps one piece of text from serving two fields: in "r r" the
            // first is found at 0 and the second at 2.
            from = at + field.size();
        }
        check_lookup(entry, entries);
        again += entry.base_url + " " + entry.mirror_url + "\n";
    }
    const auto reread = vesk::config::parse_mirrors(again, "mirrors.conf").mirrors;
    check(reread.size() == entries.size(), "entries written back out read a different count");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        check(reread[i].base_url == entries[i].base_url &&
                  reread[i].mirror_url == entries[i].mirror_url,
              "entries written back out read differently");
    }
    return 0;
}
