#pragma once
// Comments at the end of a settings line, as people write them after a value.

#include <string_view>

namespace vesk::config {

/// `line` up to its first "#" that follows a blank (space or tab); the whole line when it has
/// none. A "#" inside a word ("a#b") belongs to the word.
std::string_view without_comment(std::string_view line);

}  // namespace vesk::config
