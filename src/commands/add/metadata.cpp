/*
 * Reads one JSON text in three separate passes, each with its own reader: one for the descriptive
 * fields, one for the dependencies and one for the relations. The first goes through a fixed
 * record description, the other two walk the members of an object and skip what they do not want.
 * Since the passes share no state, a caller may run any of them alone. read_package_metadata wraps
 * the first for callers that need only a value or nothing.
 */
#include "commands/add/metadata.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "formats/json.hpp"

namespace vesk::add {
namespace {

// The order is a contract: a name's position here is the index handed to the switch in
// parse_package_metadata, and the order of values in the array form. The five strings come first
// and the two optional flags last. Moving or inserting a name means changing the cases with it.
constexpr std::array<std::string_view, 7> kMetadataFields = {
    "name", "version", "description", "maintainer", "arch", "pre_install", "post_install"};
constexpr formats::JsonRecord kPackageMetadata{"struct PackageMetadata", kMetadataFields, 5};

}  // namespace

Result<PackageMetadata> parse_package_metadata(std::string_view text) {
    formats::JsonReader reader(formats::json_source_from_string(text));
    PackageMetadata metadata;
    auto read = reader.read_record(kPackageMetadata, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0:
                return reader.read_string(metadata.name);
            case 1:
                return reader.read_string(metadata.version);
            case 2:
                return reader.read_string(metadata.description);
            case 3:
                return reader.read_string(metadata.maintainer);
            case 4:
                return reader.read_string(metadata.arch);
            case 5:
                return reader.read_optional_bool(metadata.pre_install);
            default:
                return reader.read_optional_bool(metadata.post_install);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Reading the record stops at its end, so the end of the document has to be checked
    // separately.
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return metadata;
}

Result<std::vector<std::string>> parse_package_depends(std::string_view text) {
    formats::JsonReader reader(formats::json_source_from_string(text));
    std::vector<std::string> depends;
    auto start = reader.peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    // A document that is not an object yields an empty list, not an error, since the array form
    // cannot carry this member.
    if (*start != '{') return depends;
    bool seen = false;
    auto read = reader.read_map("a map", [&](const std::string& name) -> Result<void> {
        // The value of an unwanted member must still be consumed, so that the reader stands at the
        // next member.
        if (name != "depends") return reader.skip_value();
        // A second "depends" is an error, so two lists are never joined or silently replaced.
        if (seen) return std::unexpected(reader.duplicate_field("depends"));
        seen = true;
        return reader.read_string_array(depends);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return depends;
}

Result<store::Relations> parse_package_relations(std::string_view text) {
    formats::JsonReader reader(formats::json_source_from_string(text));
    store::Relations relations;
    auto start = reader.peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    if (*start != '{') return relations;
    // Ties each member name to the list it fills. `seen` uses the same index, so a new relation
    // needs only a row here, plus its check below.
    const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
        {"provides", &relations.provides},
        {"conflicts", &relations.conflicts},
        {"replaces", &relations.replaces}};
    bool seen[std::size(lists)] = {};
    auto read = reader.read_map("a map", [&](const std::string& name) -> Result<void> {
        for (std::size_t i = 0; i < std::size(lists); ++i) {
            if (name != lists[i].first) continue;
            if (seen[i]) return std::unexpected(reader.duplicate_field(lists[i].first));
            seen[i] = true;
            return reader.read_string_array(*lists[i].second);
        }
        return reader.skip_value();
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Entries are checked once the whole document has been read, so a syntax error is reported
    // ahead of a bad relation. "provides" and "conflicts" hold requests, while "replaces" holds
    // names and has its own check.
    for (const auto& request : relations.provides) {
        if (auto why = store::invalid_request(request)) return fail("invalid relation: " + *why);
    }
    for (const auto& request : relations.conflicts) {
        if (auto why = store::invalid_request(request)) return fail("invalid relation: " + *why);
    }
    for (const auto& name : relations.replaces) {
        if (auto why = store::invalid_replaced_name(name)) return fail("invalid relation: " + *why);
    }
    return relations;
}

std::optional<PackageMetadata> read_package_metadata(const std::string& extraction_folder) {
    const auto text = read_file(fmt::format("{}/metadata.json", extraction_folder));
    // The encoding is checked before parsing, so text that is not UTF-8 ends silently here and
    // never reaches the printed error.
    if (!text || !is_valid(*text)) return std::nullopt;
    auto metadata = parse_package_metadata(*text);
    if (!metadata) {
        fmt::print(stderr, "ERROR: Unable to parse metadata: {}\n", metadata.error().message);
        std::fflush(stderr);
        return std::nullopt;
    }
    return std::move(*metadata);
}

}  // namespace vesk::add
