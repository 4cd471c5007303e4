#pragma once
// Changing paths of another root without ever leaving it: every path is resolved by the
// kernel below the root's folder, so neither an absolute symlink nor ".." can lead a change
// to the host.

#include <string>
#include <string_view>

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

/// Opens the parent folder of `inside` below `root` (another root, not the host's), never
/// following a symlink or ".." out of it. Fails with the OS error for any other failure.
Result<Parent> open_parent(const system::Root& root, std::string_view inside);

/// Whether the folder `inside` lies, or would be created, through a symlink or ".." that
/// leads out of `root` (never for the host's). Fails with the OS error.
Result<bool> leads_outside(const system::Root& root, std::string_view inside);

/// Checks the folders vesk reads and writes in another root (its /tmp, the databases' and
/// the manifests' folders): a symlink there that leads out would have them read or written on
/// the host. Fails with "ERROR: Unable to use {DIR} as the root" over "{folder} leads outside
/// the root", or with the OS error.
Result<void> check_root_folders(const system::Root& root);

/// Deletes what is at `inside` in `root` as system::delete_placed_path does on "/": a file or a
/// symlink (never its target), or an empty folder. In another root a path whose folders
/// lead outside it is left alone with "WARN: {inside} leads outside the root; left alone" on
/// standard error. Gives true when something was deleted; the error is the OS error.
Result<bool> delete_beneath(const system::Root& root, const std::string& inside);

}  // namespace vesk::system
