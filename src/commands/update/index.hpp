#pragma once
// The repository index document: package names mapped to their available versions.

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "formats/json.hpp"
#include "store/relations.hpp"

namespace vesk::update {

struct PackageVersion {
    std::string version;
    std::string hash;
    std::string url;
    std::vector<std::string> depends;
    store::Relations relations = {};
};

using RepositoryIndex = std::unordered_map<std::string, std::vector<PackageVersion>>;

/// Called with each package as soon as its list of versions has been read; a failure stops
/// the reading and is returned as it is.
using PackageSink =
    std::function<Result<void>(std::string& name, std::vector<PackageVersion>& versions)>;

/// Reads an index document package by package, handing each to `sink`, up to and including
/// the check that only white space follows it. A name listed again reaches `sink` again.
/// Fails as read_index does (or with the sink's error).
Result<void> read_index_packages(formats::JsonSource source, const PackageSink& sink);

/// Reads a whole index document from `source`, up to and including the check that only white
/// space follows it. Fails with the reader's "{what} at line {} column {}" text (a relation
/// entry that is no usable request or name is such a fault, placed after its list), or with the
/// source's I/O error message alone when a read fails.
Result<RepositoryIndex> read_index(formats::JsonSource source);

}  // namespace vesk::update
