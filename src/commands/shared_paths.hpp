#pragma once
// Who else lists a path, by its own spelling or by where it really is: in a root whose "/bin"
// links to "usr/bin", "/bin/x" and "/usr/bin/x" are one file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::commands {

/// For each of `paths` (paths of the package `name`), the first other tracked package by name
/// that lists it as written, or else the first that lists the path where it really is in the
/// root (nullopt when none does). The error is SQLite's text or the OS error.
Result<std::vector<std::optional<std::string>>> other_owners_anywhere(
    const commands::Context& context, const std::vector<std::string>& paths,
    std::string_view name);

}  // namespace vesk::commands
