#pragma once
// Putting a package's files into "/", listing them in its manifest, and registering it.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/ownership.hpp"
#include "system/paths.hpp"
#include "system/stamp.hpp"

namespace vesk::add {

/// Writes "/var/lib/vesk/manifest/{name}.list" with `lines`, one per path of the package's
/// data folder, noting what it creates for stamping. Fails with "ERROR: Unable to create
/// manifest folder" over the OS error, or with the OS error alone when the manifest cannot be
/// created or written.
Result<void> write_manifest(const system::Root& root, const std::string& name,
                            const std::vector<std::string>& lines,
                            system::Touched* touched = nullptr);

/// Gives the data folder, and each of its folders whose counterpart under `root` already
/// exists as a folder, that folder's mode, owner and times, so copying the tree can never
/// change the attributes of existing system folders. In another root only real folders
/// reached through real folders count, so nothing is read through a symlink out of it.
Result<void> keep_existing_folder_attributes(const std::string& data_folder,
                                             const system::Root& root);

/// Copies the data folder's contents into the root ("/" or its folder) with `cp -a
/// --remove-destination`, noting the folders it changes for stamping. Fails with
/// "ERROR: Unable copy files. Are you root ?" over the OS error when cp cannot start, and
/// "ERROR: Failed to copy files for {name}" when it fails; "ERROR: Interrupted" as it is.
/// `run_lock` (-1: none) stays open in cp.
Result<void> copy_package_files(const std::string& data_folder, std::string_view name,
                                const system::Root& root, system::Touched* touched = nullptr,
                                int run_lock = -1);

/// Records the package as installed with the ownership's origin, together with its ownership
/// rows, its archive digest and its installation time. Fails with "ERROR: Unable to register
/// installation of {} into database" over "ERROR: Failed to register package {} into
/// database" over the database error.
Result<void> register_package(sqlite3* local_db, std::string_view name, std::string_view version,
                              const store::Ownership& ownership);

}  // namespace vesk::add
