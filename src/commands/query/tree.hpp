#pragma once
// `vesk tree`: the dependency tree of a package, or what depends on it.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

struct TreeOptions {
    bool reverse = false;           // the installed packages that depend on it
    std::optional<unsigned> depth;  // levels shown below the named package; none: all
    bool dot = false;               // a graph in the dot language in place of the lines
};

/// Prints the tree of `name`: "{name} {version}" a line, children indented by two spaces under
/// their parent in the order of its dependencies (dependents: by name), a package shown earlier
/// marked " (see above)" and not expanded again, a dependency nothing satisfies as
/// "{name} (missing)". An installed package's dependencies are satisfied by installed packages
/// only; a package that is not installed is the version a bare-name install picks, and its
/// dependencies are satisfied by installed packages, else by such versions. Fails with
/// "ERROR: Package '{}' was not found" when `name` is neither installed nor available.
Result<void> show_tree(const std::string& name, const TreeOptions& options,
                       const commands::Context& context);

}  // namespace vesk::query
