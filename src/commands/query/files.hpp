#pragma once
// `vesk files`: the paths installed packages placed.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace vesk::query {

/// Prints "NAME PATH" for every manifest line of each named package, in manifest order and
/// command-line order. Fails with "ERROR: Package '{}' is not installed" before printing
/// anything when one is not.
Result<void> list_files(const std::vector<std::string>& names, const Context& context);

}  // namespace vesk::query
