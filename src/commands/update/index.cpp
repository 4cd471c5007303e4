#include "commands/update/index.hpp"

#include <array>
#include <string_view>

namespace vesk::update {
namespace {

constexpr std::array<std::string_view, 4> kVersionFields = {"version", "hash", "url", "depends"};
constexpr formats::JsonRecord kPackageVersion{"struct PackageVersion", kVersionFields, 3};

Result<void> read_version(formats::JsonReader& reader, PackageVersion& entry) {
    return reader.read_record(kPackageVersion, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0:
                return reader.read_string(entry.version);
            case 1:
                return reader.read_string(entry.hash);
            case 2:
                return reader.read_string(entry.url);
            default:
                return reader.read_string_array(entry.depends);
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
