#pragma once
// `vesk check`: the files and links installed packages placed, compared with what is at their
// paths now.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "store/placed_files.hpp"
#include "system/placed_files.hpp"

namespace vesk::query {

/// One difference: its kind ("missing", "type", "content", "mode", "owner", "target",
/// "unreadable", "configuration") and the texts the report shows of what was and what is now.
struct Difference {
    std::string kind;
    std::optional<std::string> was;
    std::optional<std::string> now;
};

/// How one recorded path differs from what is there now.
struct Verdict {
    std::vector<Difference> found;         // in report order
    std::vector<std::string> differences;  // their report texts: "missing", "content changed", ...
    bool altered = false;                  // a difference other than an edited configuration file
};

/// Compares `recorded` with `now`; a `configuration` file whose content changed gives
/// "modified configuration file", which alone does not count as altered. A type change is
/// reported alone.
Verdict compare(const system::PlacedFile& recorded, const system::Observed& now,
                bool configuration);

/// Prints "{name}: {path}: {difference}" for every difference of the installed packages
/// `names` (every installed package when empty) in name and path order, "{name}: not checked
/// (no recorded digests; reinstall it)" for a package without recorded facts, then (unless
/// `quiet`) "{P} packages, {F} files checked, {A} altered". Gives true when nothing is
/// altered. Fails with "ERROR: Package '{}' is not installed" before printing anything.
/// With `json`, prints one document instead: `{"schema":1,"differences":[{"package","path",
/// "kind","was","now"}],"not_checked":[...],"packages":P,"files":F,"altered":A}`.
Result<bool> check_packages(const std::vector<std::string>& names, bool quiet, bool json,
                            const commands::Context& context);

}  // namespace vesk::query
