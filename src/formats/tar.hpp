#pragma once
// Unpacking a tar stream into a folder under a path policy.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/file_digest.hpp"

namespace vesk::formats {

/// The next piece of the tar stream (empty at its end), or an error.
using ArchiveSource = std::function<Result<std::span<const std::byte>>()>;

/// Unpacks every entry of the stream into the existing folder `folder` (absolute), never
/// writing outside it: leading "/" and "." components are dropped, entries with a ".."
/// component are skipped, an entry or hard-link target whose parent resolves outside the
/// folder stops the unpack_tar, only permission bits and mtimes are restored, and folders are
/// applied last, deepest first. Fails with "failed to iterate over archive", "failed to create
/// `{}`" or "failed to unpack_tar `{}`" over the reader's, the writer's or the source's text.
/// With `written`, the SHA-256 of each regular file is taken from the data as it is written and
/// kept there by the file's inode; a file whose digest could not be taken is left out.
Result<void> unpack_tar(const ArchiveSource& source, const std::string& folder,
                        WrittenFiles* written = nullptr);

}  // namespace vesk::formats
