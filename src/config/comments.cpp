/*
 * Cuts settings text into parts: without_comment drops a trailing comment and trim the blanks left
 * over, both as views into the caller's text, which must outlive them. split_blanks returns copies
 * instead.
 */
#include "config/comments.hpp"

#include <algorithm>

namespace vesk::config {

std::string_view without_comment(std::string_view line) {
    // Starts at 1 because a "#" needs a blank before it; a line that opens with "#" comes back
    // whole, and callers test for that.
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";

}  // namespace

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::size_t end = std::min(text.find_first_of(kBlanks), text.size());
        words.emplace_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

}  // namespace vesk::config
