#pragma once
// A one-line download indicator on standard error, shown only on a terminal.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::add {

struct ProgressLine {
    std::string name;
    bool active = false;  // standard error is a terminal
    bool drawn = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_drawn;
};

/// A progress line for downloading `name`; inactive unless standard error is a terminal.
ProgressLine start_progress(std::string name);

/// Redraws the line in place, at most ten times a second.
void show_progress(ProgressLine& line, std::uint64_t received, std::optional<std::uint64_t> total);

/// Erases the line, so the next line of output starts clean.
void end_progress(ProgressLine& line);

/// "1.5 MiB" and the like.
std::string human_size(double bytes);

}  // namespace vesk::add
