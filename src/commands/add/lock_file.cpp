/*
 * Reads lock text front to back in one pass, cutting off a line at a time without copying. The
 * first line is compared with the header, and each later non-empty line is split, checked and
 * copied into an entry that owns its strings. The first bad line ends the parse, so a caller gets
 * the whole list or none of it.
 */
#include "commands/add/lock_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "system/manifest.hpp"

namespace vesk::add {
namespace {

bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Keeps empty fields: "a  b" gives "a", "" and "b", so a doubled, leading or trailing space fails
// the field count or the empty check in parse_entry.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return fields;
        line.remove_prefix(space + 1);
    }
}

std::optional<LockEntry> parse_entry(std::string_view line) {
    const auto fields = split_spaces(line);
    if (fields.size() != 3) return std::nullopt;
    if (!system::is_safe_name(fields[0]) || !system::is_safe_name(fields[1])) {
        return std::nullopt;
    }
    if (fields[0].empty() || fields[1].empty() || !is_digest(fields[2])) return std::nullopt;
    return LockEntry{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
}

}  // namespace

Result<std::vector<LockEntry>> parse_lock(std::string_view text, std::string_view file) {
    std::vector<LockEntry> entries;
    std::unordered_set<std::string> names;
    std::size_t number = 0;
    const auto malformed = [&] {
        return fail(fmt::format("ERROR: {}:{}: malformed lock line", file, number));
    };
    while (!text.empty() || number == 0) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (number == 1) {
            if (line != kLockHeader) return malformed();
            continue;
        }
        if (line.empty()) continue;
        auto entry = parse_entry(line);
        // A repeated name is malformed too, which lets callers key their records by name.
        if (!entry || !names.insert(entry->name).second) return malformed();
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace vesk::add
