#pragma once
// A package's metadata.json: its description and whether its hooks run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/relations.hpp"

namespace vesk::add {

struct PackageMetadata {
    std::string name;
    std::string version;
    std::string description;
    std::string maintainer;
    std::string arch;
    std::optional<bool> pre_install;
    std::optional<bool> post_install;
};

/// Parses a metadata document (object, or array in field order with the two flags optional).
/// Fails with the reader's "{what} at line {} column {}" text.
Result<PackageMetadata> parse_package_metadata(std::string_view text);

/// The "depends" member of an object document (the array form has no place for it), none
/// without it. Only this member is looked at; fails with the reader's text.
Result<std::vector<std::string>> parse_package_depends(std::string_view text);

/// The "provides", "conflicts" and "replaces" members of an object document, each empty
/// without it; only these are looked at, as parse_package_depends does. Fails with the
/// reader's text, or "invalid relation: {why}" for an entry that is no usable request or name.
Result<store::Relations> parse_package_relations(std::string_view text);

/// Reads "{extraction_folder}/metadata.json" afresh. Returns nullopt without a word when the
/// file is missing, unreadable or not UTF-8; for an invalid document prints
/// "ERROR: Unable to parse metadata: {}" on standard error and returns nullopt.
std::optional<PackageMetadata> read_package_metadata(const std::string& extraction_folder);

}  // namespace vesk::add
