#pragma once
// `vesk owner`: which installed packages hold a path.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// `path` made absolute against `cwd` (an absolute folder) and normalised by its text alone:
/// ".", "..", repeated and trailing "/" are resolved; symlinks are not looked at.
std::string normalize_path(std::string_view path, std::string_view cwd);

/// Prints "PATH is owned by NAME VERSION" for each owner of each path (normalised), owners
/// by name, whether they list the path as written or where it really is in the root, and
/// "ERROR: No package owns {path}" on standard error for each path without one. True when
/// every path has an owner. With `json`, prints
/// `{"schema":1,"owners":[{"path","packages":[{"name","version"}]}]}` once every path was looked
/// up in place of the owner lines; the error lines still go to standard error.
Result<bool> show_owners(const std::vector<std::string>& paths, const commands::Context& context,
                         bool json);

}  // namespace vesk::query
