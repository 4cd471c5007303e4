#include "commands/update/index.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace vesk::update {
namespace {

constexpr std::array<std::string_view, 7> kVersionFields = {
    "version", "hash", "url", "depends", "provides", "conflicts", "replaces"};
constexpr formats::JsonRecord kPackageVersion{"struct PackageVersion", kVersionFields, 3};
// The array form keeps its four positions: the relations are named members only, so an
// index written for the four reads exactly as before.
constexpr formats::JsonRecord kPackageVersionArray{"struct PackageVersion",
                                                   std::span(kVersionFields).first(4), 3};

using Check = std::optional<std::string> (*)(std::string_view);

// A relation list, each entry checked once the list is read: a name that cannot be looked up
// would sit in the cache unreachable, so the index counts as invalid.
Result<void> read_relation(formats::JsonReader& reader, std::vector<std::string>& out,
                           Check check) {
    if (auto read = reader.read_string_array(out); !read) return read;
    for (const auto& entry : out) {
        if (auto why = check(entry)) return std::unexpected(reader.fault(*why));
    }
    return {};
}

Result<void> read_version(formats::JsonReader& reader, PackageVersion& entry) {
    auto start = reader.peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    const formats::JsonRecord& record = *start == '[' ? kPackageVersionArray : kPackageVersion;
    return reader.read_record(record, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0:
                return reader.read_string(entry.version);
            case 1:
                return reader.read_string(entry.hash);
            case 2:
                return reader.read_string(entry.url);
            case 3:
                return reader.read_string_array(entry.depends);
            case 4:
                return read_relation(reader, entry.relations.provides, store::invalid_request);
            case 5:
                return read_relation(reader, entry.relations.conflicts, store::invalid_request);
            default:
                return read_relation(reader, entry.relations.replaces,
                                     store::invalid_replaced_name);
        }
    });
}

}  // namespace

Result<void> read_index_packages(formats::JsonSource source, const PackageSink& sink) {
    formats::JsonReader reader(std::move(source));
    auto read = reader.read_map("a map", [&](std::string& name) -> Result<void> {
        std::vector<PackageVersion> versions;
        auto listed = reader.read_sequence("a sequence", [&](std::size_t) {
            return read_version(reader, versions.emplace_back());
        });
        if (!listed) return listed;
        return sink(name, versions);
    });
    if (!read) return read;
    return reader.finish();
}

Result<RepositoryIndex> read_index(formats::JsonSource source) {
    RepositoryIndex index;
    auto read = read_index_packages(
        std::move(source), [&](std::string& name, std::vector<PackageVersion>& versions) {
            // A name listed again replaces the earlier list whole.
            index.insert_or_assign(std::move(name), std::move(versions));
            return Result<void>{};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return index;
}

}  // namespace vesk::update
