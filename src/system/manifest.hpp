#pragma once
// Manifests as `remove` reads them, and deleting what they list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk::system {

/// True when `name` can stand as one component of a manifest path: not "." or "..", no "/"
/// and no NUL.
bool is_safe_name(std::string_view name);

/// The manifest file of `name` inside `folder`.
std::string manifest_file(std::string_view folder, std::string_view name);

/// The manifest_paths of a manifest text: one per line, a CR before the LF dropped, blanks skipped.
std::vector<std::string> manifest_paths(std::string_view text);

/// The manifest_paths of the manifest file at `file`, nullopt when nothing exists there (following
/// symlinks). Fails with the OS error, or "stream did not contain valid UTF-8".
Result<std::optional<std::vector<std::string>>> read_manifest(const std::string& file);

/// Sorts by byte length, longest first, keeping the manifest order of equal lengths.
void sort_longest_first(std::vector<std::string>& manifest_paths);

/// Deletes what is at `path` now: a file, a symlink (never its target) or an empty folder;
/// a folder that still holds entries, a missing path or another kind of object is left.
/// The error is the OS error.
Result<void> delete_placed_path(const std::string& path);

}  // namespace vesk::system
