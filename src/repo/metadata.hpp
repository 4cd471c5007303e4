#pragma once
// A package's metadata.json as a repository sees it: what vesk reads, plus the dependencies.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/add/metadata.hpp"
#include "store/relations.hpp"

namespace vesk::repo {

struct RepoMetadata {
    add::PackageMetadata package;
    std::vector<std::string> depends;  // package requests, "name" or "name@version"
    store::Relations relations = {};
};

/// Validates a metadata document as vesk reads it (same texts, "{what} at line {} column {}"),
/// reads the optional "depends" array of the object form, and checks that the name and version
/// make one safe file name and that every dependency is a usable package request; reads the
/// optional "provides", "conflicts" and "replaces" arrays and checks each entry likewise.
Result<RepoMetadata> parse_repo_metadata(std::string_view text);

}  // namespace vesk::repo
