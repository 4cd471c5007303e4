#pragma once
// `vesk files`: the paths installed packages placed.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// Prints "NAME PATH" for every manifest line of each named package, in manifest order and
/// command-line order. Fails with "ERROR: Package '{}' is not installed" before printing
/// anything when one is not. With `json`, prints `{"schema":1,"files":[{"package","path"}]}`
/// in the same order instead.
Result<void> list_files(const std::vector<std::string>& names, const commands::Context& context,
                        bool json);

}  // namespace vesk::query
