#pragma once
// Reproducible runs: with SOURCE_DATE_EPOCH set, the folders whose entries a run added or
// removed, and the files vesk itself writes, all take that time once the run is over.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "system/paths.hpp"

namespace vesk::system {

struct Touched {
    std::int64_t epoch = 0;
    std::set<std::string> paths;  // as the managed system sees them
};

/// The value of SOURCE_DATE_EPOCH (null or empty: nullopt). Fails with "ERROR:
/// SOURCE_DATE_EPOCH must be a whole number of seconds, not `{value}`".
Result<std::optional<std::int64_t>> source_date_epoch(const char* value);

/// Notes `inside` for stamping; nothing without a Touched.
void note_touched(Touched* touched, std::string_view inside);

/// Notes the folder holding `inside`.
void note_touched_parent(Touched* touched, std::string_view inside);

/// Notes each folder of `inside` (itself and those above it) that is missing now, with the
/// folder above it, ahead of creating them.
void note_missing_folders(Touched* touched, const system::Root& root, std::string_view inside);

/// Gives every noted path that exists the epoch as its access and modification time, never
/// following a symlink and, in another root, never leaving it. The error is the OS error.
Result<void> apply_stamps(const system::Root& root, const Touched& touched);

}  // namespace vesk::system
