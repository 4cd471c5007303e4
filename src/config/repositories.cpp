/*
 * Turns the repository list into entry strings, one per line that is neither blank nor a comment,
 * and those into names. read_repositories goes through read_repositories_from, which loads the
 * file, checks its UTF-8 and hands the text to parse_repositories. Entries stay unsplit until
 * split_entry divides them.
 */
#include "config/repositories.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "system/paths.hpp"

namespace vesk::config {

std::vector<std::string> parse_repositories(std::string_view text) {
    std::vector<std::string> entries;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim_white_space(text.substr(0, end));
        // A "#" makes a comment here when it opens the line; one further on stays part of the
        // entry.
        if (!line.empty() && !line.starts_with('#')) entries.emplace_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return entries;
}

Result<std::vector<std::string>> read_repositories_from(const std::string& path,
                                                        std::string_view shown) {
    const std::string message =
        fmt::format("ERROR: Cannot read {}", shown.empty() ? std::string_view(path) : shown);
    auto text = read_file(path);
    if (!text) return fail_over(text.error(), message);
    if (!is_valid(*text)) {
        return fail_over(Error{"stream did not contain valid UTF-8", {}}, message);
    }
    auto entries = parse_repositories(*text);
    // An entry without a name counts here too, as splitting comes later.
    if (entries.empty()) return fail("ERROR: No valid repositories");
    return entries;
}

Result<std::vector<std::string>> read_repositories(const system::Root& root) {
    return read_repositories_from(root.at(system::kRepositoriesConf), system::kRepositoriesConf);
}

std::vector<std::string> configured_names(const system::Root& root) {
    auto entries = read_repositories(root);
    // A failed read and its message are dropped, so callers cannot tell it from a list without
    // names.
    return entries ? repository_names(*entries) : std::vector<std::string>{};
}

std::optional<RepositoryEntry> split_entry(std::string_view entry) {
    // "base main" gives "base" and "main"; the name keeps further spaces, so "base a b" gives "a
    // b". A tab does not divide.
    const std::size_t space = entry.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return RepositoryEntry{std::string(entry.substr(0, space)),
                           std::string(entry.substr(space + 1))};
}

std::vector<std::string> repository_names(const std::vector<std::string>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (auto split = split_entry(entry)) names.push_back(std::move(split->name));
    }
    return names;
}

}  // namespace vesk::config
