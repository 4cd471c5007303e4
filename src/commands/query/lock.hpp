#pragma once
// `vesk lock`: the installed set as a lock file that `add --locked` installs again.

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// Prints "# vesk lock 1", then "NAME VERSION SHA256" for every installed package by name in
/// byte order. Fails, printing nothing, with "ERROR: Package '{name}' has no recorded archive
/// digest; reinstall it" for the first package without one, or the databases' read failure.
/// With `json`, prints `{"schema":1,"packages":[{"name","version","sha256"}]}` instead.
Result<void> print_lock(const commands::Context& context, bool json);

}  // namespace vesk::query
