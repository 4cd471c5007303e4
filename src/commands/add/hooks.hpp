#pragma once
// The pre- and post-installation scripts a package may carry.

#include <string>

#include "base/error.hpp"
#include "system/paths.hpp"

namespace vesk::add {

enum class Hook { PreInstall, PostInstall };

/// Whether the package's metadata enables the asked hooks; false without valid metadata or
/// without a value for the flag.
bool hook_enabled(const std::string& extraction_folder, bool pre, bool post);

/// Runs the hook's script with `sh` when it exists, announcing it first; in another root, a
/// copy of it under the root's /tmp runs chrooted there with the root's own `sh`. Fails with
/// "ERROR: Unable to execute hook. Are you root ?" over the OS error when the shell cannot
/// start, and "ERROR: Failed to execute {pre|post}-installation hook" when the script fails;
/// "ERROR: Interrupted" as it is. `run_lock` (-1: none) stays open in the script.
Result<void> run_hook(const std::string& extraction_folder, Hook hook, const system::Root& root,
                      int run_lock);

}  // namespace vesk::add
