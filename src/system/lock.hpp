#pragma once
// One vesk at a time: an exclusive lock held for a whole command.

#include <string>

#include "base/error.hpp"
#include "base/handles.hpp"

namespace vesk::system {

/// Takes the exclusive lock on `path`, waiting for its holder, and records our pid in it.
/// Returns an empty descriptor (running unlocked) when the holder is one of our ancestors
/// (a hook of the holder runs vesk) or when the file cannot be opened for lack of
/// permission. While waiting with standard error on a terminal, says so once.
Result<UniqueFd> acquire_run_lock(const std::string& path);

}  // namespace vesk::system
