#pragma once
// query/ (vesk::query): the read-only commands, one file each.
// `vesk list`: installed packages, those with another version available, and orphans.

#include <sqlite3.h>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// Prints "NAME VERSION" for every installed package, by name.
Result<void> list_packages(const commands::Context& context);

/// Prints "NAME INSTALLED -> AVAILABLE" for every installed package whose available version
/// (the one a bare-name install picks) differs, by name.
Result<void> list_upgradable(const commands::Context& context);

/// Which installed packages a list shows.
enum class ListKind { all, upgradable, orphans };

/// Prints the list of `kind` as one JSON document: `{"schema":1,"packages":[...]}` with each
/// package's name, version, reason, origin, installed_at (seconds since 1970, null when the
/// stored time cannot be read), held and upgradable_to (null when none), by name.
Result<void> print_list_json(const commands::Context& context, ListKind kind);

/// Prints "NAME VERSION" for every package installed as a dependency that no installed
/// package depends on, by name.
Result<void> list_orphans(const commands::Context& context);

}  // namespace vesk::query
