#include "commands/add/progress.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

namespace vesk::add {

ProgressLine start_progress(std::string name) {
    ProgressLine line;
    line.name = std::move(name);
    line.active = isatty(STDERR_FILENO) != 0;
    line.started = std::chrono::steady_clock::now();
    return line;
}

std::string human_size(double bytes) {
    constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

void show_progress(ProgressLine& line, std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!line.active) return;
    const auto now = std::chrono::steady_clock::now();
    const bool finished = total && received >= *total;
    if (line.drawn && !finished && now - line.last_drawn < std::chrono::milliseconds(100)) return;
    const double seconds = std::chrono::duration<double>(now - line.started).count();
    const std::string rate = seconds > 0 ? human_size(received / seconds) + "/s" : "";
    const std::string amount =
        total ? fmt::format("{} / {}", human_size(received), human_size(*total))
              : human_size(received);
    // Our own standard-output lines must reach the terminal before the line is drawn.
    std::fflush(stdout);
    fmt::print(stderr, "\r{}  {}  {}\x1b[K", line.name, amount, rate);
    std::fflush(stderr);
    line.drawn = true;
    line.last_drawn = now;
}

void end_progress(ProgressLine& line) {
    if (!line.drawn) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    line.drawn = false;
}

}  // namespace vesk::add
