#pragma once
// Handing a command over from `vesk` to `vesk-core`.

#include <string>

#include "base/error.hpp"

namespace vesk::main {

/// Where vesk-core is for a vesk program at `self` (its resolved path): next to it in a
/// build tree, else at the installed place relative to it (`../libexec/vesk/vesk-core`).
/// Both follow from the program's own location, never from the environment.
std::string core_program_for(const std::string& self);

/// Replaces this process with vesk-core, given the same arguments and environment; the
/// process keeps its id, so signals and exit statuses reach vesk-core as they would vesk.
/// Returns only with the reason it could not be started.
Result<bool> hand_over(char** argv);

}  // namespace vesk::main
