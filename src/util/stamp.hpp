#pragma once
// Reproducible runs: with SOURCE_DATE_EPOCH set, the folders whose entries a run added or
// removed, and the files vesk itself writes, all take that time once the run is over.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/paths.hpp"

namespace vesk::stamp {

struct Touched {
    std::int64_t epoch = 0;
    std::set<std::string> paths;  // as the managed system sees them
};

/// The value of SOURCE_DATE_EPOCH (null or empty: nullopt). Fails with "ERROR:
/// SOURCE_DATE_EPOCH must be a whole number of seconds, not `{value}`".
Result<std::optional<std::int64_t>> source_date_epoch(const char* value);

/// `epoch` in the text form SQLite gives CURRENT_TIMESTAMP: "YYYY-MM-DD HH:MM:SS", UTC.
std::string timestamp_text(std::int64_t epoch);

/// Notes `inside` for stamping; nothing without a Touched.
void note(Touched* touched, std::string_view inside);

/// Notes the folder holding `inside`.
void note_parent(Touched* touched, std::string_view inside);

/// Notes each folder of `inside` (itself and those above it) that is missing now, with the
/// folder above it, ahead of creating them.
void note_missing_folders(Touched* touched, const paths::Root& root, std::string_view inside);

/// Gives every noted path that exists the epoch as its access and modification time, never
/// following a symlink and, in another root, never leaving it. The error is the OS error.
Result<void> apply(const paths::Root& root, const Touched& touched);

}  // namespace vesk::stamp
