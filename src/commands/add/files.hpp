#pragma once
// The list of paths a package brings into the root file system.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vesk::add {

/// Every entry below `data_folder` as "/"-prefixed path relative to it, depth first in
/// pre-order and directory-reading order, invalid UTF-8 replaced by U+FFFD; symlinks are
/// listed but never followed, and a data folder that is missing or no folder gives nothing.
/// Fails with the OS error when a folder cannot be opened or read.
Result<std::vector<std::string>> list_package_files(const std::string& data_folder);

}  // namespace vesk::add
