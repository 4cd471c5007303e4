#pragma once
// File-system helpers: private folders under /tmp, whole-file reads, tree removal.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk {

/// Makes sure `path` (absolute) exists as a folder vesk can trust: every component from "/"
/// down is owned by root or the running user and not writable by group or others (a
/// root-owned sticky folder such as /tmp excepted); a symlink on the way is followed only
/// when root or the running user owns it. Missing folders are created with mode 0755.
/// Fails with "ERROR: Refusing to use {folder}: {reason}" for an untrusted component, and
/// otherwise with `create_message` over the OS error when creation fails (the OS error alone
/// when `create_message` is empty). A plain file at `path` itself is left for the caller's
/// open to report.
Result<void> ensure_private_folder(std::string_view path, std::string_view create_message);

/// Checks the folders of `path` (absolute) the way ensure_private_folder does, creating
/// nothing: false when a component is missing or is not a folder, true when all are there
/// and trusted. Fails with "ERROR: Refusing to use {folder}: {reason}".
Result<bool> check_private_folder(std::string_view path);

/// Checks that an existing file is owned by root or the running user and not writable by
/// group or others; a missing file passes. Fails with "ERROR: Refusing to use {}: {}".
Result<void> check_private_file(std::string_view path);

/// Like mkdir -p with `mode` for the folders it makes; the error is the OS error.
Result<void> create_folders(const std::string& path, mode_t mode = 0755);

/// Removes a file, a symlink or a whole tree, never following symlinks; success when
/// nothing is there. The error is the OS error.
Result<void> remove_tree(const std::string& path);

/// The whole content of a file; the error is the OS error.
Result<std::string> read_file(const std::string& path);

/// The names in a folder, without "." and "..", in directory-reading order.
Result<std::vector<std::string>> list_folder(const std::string& path);

/// True when something exists at `path`, following symlinks.
bool exists(const std::string& path);

/// True when `path` itself is a symlink.
bool is_symlink(const std::string& path);

/// True when `path` is a folder, following symlinks.
bool is_folder(const std::string& path);

}  // namespace vesk
