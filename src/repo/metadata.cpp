#include "repo/metadata.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "formats/json.hpp"

namespace vesk::repo {
namespace {

bool has_any(std::string_view text, std::string_view bytes) {
    return text.find_first_of(bytes) != std::string_view::npos;
}

constexpr std::string_view kPathBytes{"/\0", 2};

// The name becomes a file name here and one path component in vesk's working folders; "@"
// and "," would make it unreachable, since requests split at "@" and the cache joins
// dependencies with ",".
Result<void> check_name_and_version(const add::PackageMetadata& metadata) {
    const std::string_view name = metadata.name;
    if (name.empty() || name == "." || name == ".." || has_any(name, kPathBytes) ||
        has_any(name, "@,")) {
        return fail(fmt::format(
            "invalid package name `{}`: it must be one path component without \"@\" or \",\"",
            name));
    }
    if (metadata.version.empty() || has_any(metadata.version, kPathBytes)) {
        return fail(fmt::format("invalid version `{}`: it must be non-empty and hold no \"/\"",
                                metadata.version));
    }
    return {};
}

Result<void> check_depends(const std::vector<std::string>& depends) {
    for (const auto& request : depends) {
        if (request.empty() || request.starts_with('@') || has_any(request, ",")) {
            return fail(fmt::format(
                "invalid dependency `{}`: expected \"name\" or \"name@version\" without \",\"",
                request));
        }
    }
    return {};
}

}  // namespace

Result<RepoMetadata> parse_repo_metadata(std::string_view text) {
    // vesk skips hooks silently for metadata that is not UTF-8; a maintainer wants to know.
    if (!is_valid(text)) return fail("metadata.json is not valid UTF-8");
    auto package = add::parse_package_metadata(text);
    if (!package) return std::unexpected(std::move(package.error()));
    auto depends = add::parse_package_depends(text);
    if (!depends) return std::unexpected(std::move(depends.error()));
    auto relations = add::parse_package_relations(text);
    if (!relations) return std::unexpected(std::move(relations.error()));
    RepoMetadata metadata{std::move(*package), std::move(*depends), std::move(*relations)};
    if (auto named = check_name_and_version(metadata.package); !named) {
        return std::unexpected(std::move(named.error()));
    }
    if (auto checked = check_depends(metadata.depends); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return metadata;
}

}  // namespace vesk::repo
