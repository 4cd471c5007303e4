#pragma once
// A package's folders that stand where the root has a link to a folder (a merged /usr: "/bin"
// linking to "usr/bin"), moved in its data tree to the folder the link leads to, so that the
// copy places their files where they really are and never meets the link.

#include <string>

#include "base/error.hpp"
#include "system/paths.hpp"

namespace vesk::add {

/// Moves the content of each real folder of `data_folder` whose counterpart in `root` is a
/// symlink leading (read inside the root) to another folder into the data tree's folder of
/// that path, merging folders; where both hold an entry of one name that is not a folder in
/// both, the one already at the link's target stays. Gives true when anything moved. The
/// error is the OS error.
Result<bool> fold_linked_folders(const std::string& data_folder, const system::Root& root);

}  // namespace vesk::add
