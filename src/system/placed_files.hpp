#pragma once
// The facts of placed paths as they are on disk: taken from a package's data folder before it
// is copied, and again from the installed system when they are checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/file_digest.hpp"
#include "system/paths.hpp"

namespace vesk::system {

enum class PlacedKind { file, symlink };

/// One placed path as it was placed.
struct PlacedFile {
    std::string path = {};  // as seen inside the root
    PlacedKind kind = PlacedKind::file;
    std::string sha256 = {};  // files: 64 lowercase hex digits
    std::uint64_t size = 0;
    unsigned mode = 0;  // files: permission bits (07777)
    unsigned uid = 0;
    unsigned gid = 0;
    std::string target = {};  // symlinks
};

/// What lstat finds at a path.
enum class Seen { missing, file, symlink, folder, other };

/// A recorded path as it is now. `sha256` is read only for a file of the recorded size;
/// `error` holds why the path could not be examined or read.
struct Observed {
    Seen kind = Seen::missing;
    std::uint64_t size = 0;
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    std::optional<std::string> sha256 = std::nullopt;
    std::string target = {};
    std::optional<std::string> error = std::nullopt;
};

/// The SHA-256 of the regular file `path` (never followed when it is a link) as 64 lowercase
/// hex digits; fails with the OS error.
Result<std::string> sha256_of(const std::string& path);

/// The facts of every file and symlink among the manifest `lines` of `data_folder`, in line
/// order; folders and lines that are gone are skipped. A file found in `written` with the
/// size it has now takes the digest recorded there instead of being read. Fails with the OS
/// error of a file that cannot be read.
Result<std::vector<system::PlacedFile>> collect(const std::string& data_folder,
                                                const std::vector<std::string>& lines,
                                                const WrittenFiles* written = nullptr);

/// What is at `host_path` now, compared against `recorded` only to decide whether the content
/// has to be read (a size that differs already tells).
Observed observe(const std::string& host_path, const system::PlacedFile& recorded);

/// Whether `path` lies in one of `prefixes` (a prefix matches whole path components).
bool is_protected(std::string_view path, const std::vector<std::string>& prefixes);

/// Whether `host_path` is a regular file whose content differs from the `recorded` file's: an
/// edit. Anything else there (nothing, another kind, a file that cannot be read) is none.
bool is_modified(const std::string& host_path, const system::PlacedFile& recorded);

/// The configuration files among `recorded` (regular files under one of `prefixes`), by
/// path; none without recorded facts.
std::unordered_map<std::string, system::PlacedFile> configuration_files(
    const std::optional<std::vector<system::PlacedFile>>& recorded,
    const std::vector<std::string>& prefixes);

/// When `path` is one of the `configuration` files and was edited, renames it (inside `root`)
/// to the first free name of "{path}.vesksave", "{path}.vesksave.1", ..., never over an
/// existing copy, and gives that name as seen inside the root; nullopt for any other path.
/// Fails with the OS error of the rename.
Result<std::optional<std::string>> save_if_edited(
    const system::Root& root,
    const std::unordered_map<std::string, system::PlacedFile>& configuration,
    const std::string& path);

/// The paths among a package's manifest `paths` that it placed as folders: those that hold
/// another of its paths and, when its `recorded` facts exist, those recorded as neither a
/// file nor a symlink.
std::unordered_set<std::string> placed_folders(
    const std::vector<std::string>& paths,
    const std::optional<std::vector<system::PlacedFile>>& recorded);

/// The name of a kind in messages: file, symlink, folder or other.
std::string_view kind_name(Seen kind);

}  // namespace vesk::system
