#pragma once
// A one-line indicator of the downloads in flight on standard error, shown only on a terminal.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::add {

/// One download as the line shows it.
struct Transfer {
    std::string name;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    double seconds = 0;  // since it started
};

struct ProgressLine {
    bool active = false;  // standard error is a terminal
    bool drawn = false;
    std::chrono::steady_clock::time_point last_drawn;
};

/// A progress line; inactive unless standard error is a terminal.
ProgressLine start_progress();

/// Redraws the line in place with every transfer in `transfers`, at most ten times a second,
/// cut to the terminal's width.
void show_progress(ProgressLine& line, const std::vector<Transfer>& transfers);

/// Erases the line, so the next line of output starts clean.
void end_progress(ProgressLine& line);

/// "1.5 MiB" and the like.
std::string human_size(double bytes);

/// "big  1.0 MiB / 4.0 MiB  2.0 MiB/s": one transfer.
std::string describe_transfer(const Transfer& transfer);

}  // namespace vesk::add
