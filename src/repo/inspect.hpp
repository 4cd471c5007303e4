#pragma once
// Reading a package archive's metadata.json without unpacking anything.

#include <optional>
#include <string>

#include "base/error.hpp"

namespace vesk::repo {

/// Streams the whole zstd-compressed tar archive, to the end of its zstd frame, and returns the
/// content of its last "metadata.json" (the one vesk's unpack would leave), nullopt when it holds
/// none. Fails with "not a valid zstd-compressed tar archive: {}" or "damaged archive: {}" with
/// zstd's, the OS's or the tar reader's text, or "metadata.json is larger than {} bytes".
Result<std::optional<std::string>> read_archive_metadata(const std::string& path);

}  // namespace vesk::repo
