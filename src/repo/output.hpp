#pragma once
// Files written under a temporary name beside their final path and renamed into place, so a
// web server never hands out half an archive or half an index.

#include <cstddef>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/handles.hpp"

namespace vesk::repo {

/// A file being written; the temporary file is removed unless committed.
struct PendingFile {
    std::string path;       // where it goes
    std::string temp_path;  // where it is written
    UniqueFd fd;
    bool committed = false;

    PendingFile() = default;
    PendingFile(PendingFile&&) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();
};

/// Creates a temporary file in the folder of `path`; fails with "cannot create a file in
/// {folder}: {os error}".
Result<PendingFile> create_pending_file(const std::string& path);

/// Writes all of `bytes`; fails with "cannot write {temp path}: {os error}".
Result<void> write_bytes(PendingFile& file, std::span<const std::byte> bytes);

/// Gives the file the mode a newly created file gets, syncs it and renames it to its path;
/// fails with "cannot write {path}: {os error}".
Result<void> commit_pending_file(PendingFile& file);

}  // namespace vesk::repo
