#pragma once
// Writing a repository index for a folder of package archives.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/relations.hpp"

namespace vesk::repo {

/// One archive of the repository folder, as its index entry needs it.
struct IndexedArchive {
    std::string file;  // file name inside the folder
    std::string name;
    std::string version;
    std::string hash;  // SHA-256, lowercase hex
    std::vector<std::string> depends;
    store::Relations relations = {};
};

/// Reads every "*.tar.zst" of `folder` (not hidden, not in subfolders), in file-name order:
/// its metadata, streamed out of the archive, and its SHA-256 digest. Fails with one line
/// naming the file at fault.
Result<std::vector<IndexedArchive>> scan_repository(const std::string& folder);

/// The index document: names sorted, each with its versions sorted by text, each version
/// with "version", "hash", "url" (`base_url` without trailing "/", "/", the file name
/// percent-encoded) and "depends", then "provides", "conflicts" and "replaces" when not
/// empty. Fails when two archives hold the same name and version.
Result<std::string> render_index(std::vector<IndexedArchive> archives, std::string_view base_url);

struct Indexed {
    std::string path;   // the index written
    std::size_t count;  // archives listed
    std::string text;   // the index written
};

/// Scans `folder`, renders its index and writes it to `output` (default
/// "{folder}/index.json") through a temporary file.
Result<Indexed> index_repository(const std::string& folder, std::string_view base_url,
                                 const std::string& output);

}  // namespace vesk::repo
