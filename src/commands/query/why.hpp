#pragma once
// `vesk why`: why an installed package is there.

#include <string>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// Prints "{name} was installed explicitly" for an explicitly installed package, then for each
/// explicitly installed package that needs it, by that package's name, the shortest chain of
/// installed dependencies to it: "{explicit} -> {a} -> {name}"; "{name} is needed by no
/// installed package (an orphan)" when no explicitly installed package needs it. With `json`,
/// prints `{"schema":1,"name","explicit","chains":[[...]]}` instead. Fails with "ERROR:
/// Package '{}' is not installed".
Result<void> show_why(const std::string& name, bool json, const commands::Context& context);

}  // namespace vesk::query
