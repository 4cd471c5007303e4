#pragma once
// Writing a query's whole answer at once.

#include <cstdio>
#include <string_view>

namespace vesk::query {

/// Writes `text` to standard output as it stands. A document of many megabytes goes out from
/// where it was built: formatting it again would copy every page of it once more.
inline void print_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace vesk::query
