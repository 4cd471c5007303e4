// Manifest reading and the removal order: each path is a non-empty line of the text without
// its line end, in order; sorting orders them by length, longest first, and keeps the text's
// order among paths of one length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "system/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vesk::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> paths = vesk::system::manifest_paths(text);

    // Line by line: lines holding nothing but their line end give no path, every other line
    // gives itself without its line end, a LF or a CR LF. A CR that no LF follows is text.
    std::size_t next = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        check(next < paths.size(), "a line is missing from the paths");
        check(paths[next] == line, "a path differs from its line");
        ++next;
    }
    check(next == paths.size(), "more paths than lines");

    // Longest first, and among paths of one length the manifest's order: the paths of each
    // length, taken in order from the sorted list, are those of the manifest in order.
    std::vector<std::string> sorted = paths;
    vesk::system::sort_longest_first(sorted);
    check(sorted.size() == paths.size(), "the sort changes the number of paths");
    std::map<std::size_t, std::vector<std::string_view>> before, after;
    for (const std::string& path : paths) before[path.size()].push_back(path);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) check(sorted[i - 1].size() >= sorted[i].size(), "a shorter path comes first");
        after[sorted[i].size()].push_back(sorted[i]);
    }
    check(before == after, "the sort is not stable among paths of one length");
    return 0;
}
