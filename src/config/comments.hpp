#pragma once
// Comments at the end of a settings line, as people write them after a value, and the blanks
// around and between values.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::config {

/// `line` up to its first "#" that follows a blank (space or tab); the whole line when it has
/// none. A "#" inside a word ("a#b") belongs to the word.
std::string_view without_comment(std::string_view line);

/// `text` without the blanks (space, tab, CR, FF, VT) at either end.
std::string_view trim(std::string_view text);

/// The words of `text` between blanks.
std::vector<std::string> split_blanks(std::string_view text);

}  // namespace vesk::config
