#pragma once
// The repository index document: package names mapped to their available versions.

#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vesk::update {

struct PackageVersion {
    std::string version;
    std::string hash;
    std::string url;
    std::vector<std::string> depends;
};

using RepositoryIndex = std::unordered_map<std::string, std::vector<PackageVersion>>;

/// Reads a whole index document from `source`, up to and including the check that only white
/// space follows it. Fails with the reader's "{what} at line {} column {}" text, or with the
/// source's I/O error message alone when a read fails.
Result<RepositoryIndex> read_index(json::Source source);

}  // namespace vesk::update
