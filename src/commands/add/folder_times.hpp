#pragma once
// Which folders of the managed system a package's copy gives new or replaced entries.

#include <string>

#include "system/paths.hpp"
#include "system/stamp.hpp"

namespace vesk::add {

/// Notes, as the managed system sees them, the folders whose entries copying `data_folder`
/// into `root` adds or replaces: those that get a file, a symlink or a new folder. A folder
/// that only holds folders already there keeps its time. Nothing without a Touched.
void note_changed_folders(const std::string& data_folder, const system::Root& root,
                          system::Touched* touched);

}  // namespace vesk::add
