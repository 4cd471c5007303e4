#pragma once
// upgrade/ (vesk::upgrade): `vesk upgrade`, handing its list to the install driver.
// `vesk upgrade`: reinstalling installed packages whose available version differs.

#include <sqlite3.h>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::upgrade {

/// Selects every installed package whose available version text differs from the installed
/// one and installs the selection through the install driver (force off).
Result<void> upgrade_packages(const commands::Context& context);

}  // namespace vesk::upgrade
