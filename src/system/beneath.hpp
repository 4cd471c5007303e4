#pragma once
// Changing paths of another root without ever leaving it: every path is resolved by the
// kernel with the root's folder as its "/", as a chroot reads it, so an absolute symlink
// leads to a place in the root and ".." stops at its top.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/handles.hpp"
#include "system/paths.hpp"

namespace vesk::system {

enum class Reach {
    Found,    // the parent folder was opened below the root
    Missing,  // a component is missing, not a folder, or part of a symlink loop
    Outside,  // resolving it would leave the root
};

/// The parent folder of `inside` (an absolute path as the managed system sees it) and its
/// last component.
struct Parent {
    Reach reach = Reach::Missing;
    UniqueFd folder;   // an O_PATH descriptor when found
    std::string name;  // the last component; empty for "/", and never "." or ".."
};

/// Opens the parent folder of `inside` in `root`, symlinks and ".." read inside it as a
/// chroot reads them. Fails with the OS error for any other failure.
Result<Parent> open_parent(const system::Root& root, std::string_view inside);

/// Whether the folder `inside` lies, or would be created, through a symlink or ".." that
/// leads out of `root` as the host resolves `root.at(inside)` (never for the host's root):
/// any absolute symlink counts, since the host reads it from its own "/". Fails with the OS
/// error.
Result<bool> leads_outside(const system::Root& root, std::string_view inside);

/// Checks the folders vesk reads and writes in another root (its /tmp, the databases' and
/// the manifests' folders): a symlink there that leads out would have them read or written on
/// the host. Fails with "ERROR: Unable to use {DIR} as the root" over "{folder} leads outside
/// the root", or with the OS error.
Result<void> check_root_folders(const system::Root& root);

/// What stands at a path of the root.
enum class Standing {
    folder,  // a folder
    linked,  // a symlink that leads, read inside the root, to a folder
    other,   // nothing, another kind, or a symlink that leads to no folder
};

/// What stands at `inside` in `root` (its folders resolved inside the root), and for a
/// linked folder the path of the folder it leads to, as the managed system sees it.
struct FolderAt {
    Standing standing = Standing::other;
    std::string target = {};
};

/// What stands at `inside`; the error is the OS error.
Result<FolderAt> folder_at(const system::Root& root, std::string_view inside);

/// `inside` with every folder on its way resolved inside `root` (the last component is taken
/// as it is): the path where what it names really is, such as "/usr/bin/sh" for "/bin/sh"
/// when "/bin" links to "usr/bin"; nullopt when a folder on the way leads to no folder.
/// The error is the OS error.
Result<std::optional<std::string>> real_path(const system::Root& root, std::string_view inside);

/// real_path of each of `paths`, each folder resolved once; a path whose folders lead to no
/// folder stays as written. The error is the OS error.
Result<std::vector<std::string>> real_paths(const system::Root& root,
                                            const std::vector<std::string>& paths);

/// Deletes what is at `inside` in `root` as system::delete_placed_path does on "/": a file or a
/// symlink (never its target), or an empty folder. A symlink at a path the package placed as
/// a folder (`placed_folder`) is left alone: it stands for a folder of the system, such as
/// "/bin" linking to "usr/bin". Gives true when something was deleted; the error is the OS
/// error.
Result<bool> delete_beneath(const system::Root& root, const std::string& inside,
                            bool placed_folder = false);

}  // namespace vesk::system
