#pragma once
// The members of a package source folder, in the order they go into the archive.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vesk::repo {

struct TreeEntry {
    std::string archive_path;  // e.g. "data/usr/local/bin/hello"
    std::string source_path;   // the same member under the source folder
    struct stat status;        // from lstat
    std::string link_target;   // symbolic links only
};

/// Lists "metadata.json", "hooks" with its two scripts when present, and the whole "data"
/// tree, sorted by archive path (byte order, so a folder precedes what it holds). Fails with
/// "cannot read {path}: {os error}" or "{path}: ..." for a member of an unsupported kind.
Result<std::vector<TreeEntry>> list_package_tree(const std::string& source);

}  // namespace vesk::repo
