#pragma once
// Checking a downloaded package archive and unpacking it.

#include <string>

#include "base/error.hpp"
#include "base/file_digest.hpp"

namespace vesk::add {

/// Success when the file's SHA-256 digest in lowercase hex equals `expected_hash` exactly;
/// fails with "ERROR: Unable to open {} for hash verification" or "ERROR: Unable to read hash
/// file" over the OS error, or with the hash mismatch message.
Result<void> verify_archive(const std::string& archive_path, const std::string& expected_hash);

/// Unpacks the zstd-compressed tar archive into a fresh `extraction_folder` (an earlier one
/// is removed first); fails with "ERROR: Unable to extract {}" (the package name) over what
/// went wrong: opening the file, setting up zstd, or the unpack itself. With `written`, the
/// digests of the regular files as they were written go there (see formats::unpack_tar).
Result<void> extract_archive(const std::string& archive_path, const std::string& extraction_folder,
                             const std::string& package_name, WrittenFiles* written = nullptr);

}  // namespace vesk::add
