#pragma once
// remove/ (vesk::remove): `vesk remove` and orphan removal.
// `vesk remove`: deleting installed packages by their manifests.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::remove {

/// Deletes each named package's listed paths (longest first), except those another installed
/// package lists, then its manifest and its rows, one name after the other, warning about
/// installed packages that need it. The first failure ends the command; nothing is undone.
/// The cache supplies the dependencies of packages an earlier vesk installed.
Result<void> remove_packages(const std::vector<std::string>& names,
                             const commands::Context& context);

}  // namespace vesk::remove
