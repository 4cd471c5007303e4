#pragma once
// The text of a lock file, as `vesk lock` writes it and `add --locked` reads it back.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk::add {

inline constexpr std::string_view kLockHeader = "# vesk lock 1";

/// One package line of a lock file.
struct LockEntry {
    std::string name;
    std::string version;
    std::string sha256;
};

/// The package lines of a lock file's text, in file order: line 1 is exactly kLockHeader,
/// blank lines are skipped, every other line is "NAME VERSION SHA256" (single spaces; name
/// and version each one safe path component; 64 lowercase hex digits) and names a package
/// no earlier line names. Fails with "ERROR: {file}:{line}: malformed lock line" for the
/// first line that is not so, counted from 1.
Result<std::vector<LockEntry>> parse_lock(std::string_view text, std::string_view file);

}  // namespace vesk::add
