#pragma once
// Building a package archive from a source folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vesk::repo {

inline constexpr int kDefaultLevel = 19;

struct PackOptions {
    std::string source;         // folder with metadata.json, hooks/, data/
    std::string output_folder;  // created when missing; empty means the current folder
    int level = kDefaultLevel;  // zstd compression level
    std::optional<std::int64_t> source_date_epoch;  // latest mtime written, when set
};

struct Packed {
    std::string path;  // the archive written
    std::string name;
    std::string version;
    std::vector<std::string> warnings;  // things vesk would quietly ignore
};

/// Validates the metadata and writes "{output}/{name}-{version}.tar.zst": a pax tar stream of
/// the sorted members with owner root, modes, links and (clamped) mtimes kept, compressed with
/// zstd; the same tree and options always give the same bytes. The file appears only whole.
/// Fails with a one-line message naming the file at fault.
Result<Packed> pack_package(const PackOptions& options);

}  // namespace vesk::repo
