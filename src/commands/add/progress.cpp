/*
 * Shows the downloads in flight as one line on standard error, rewritten in place. start_progress
 * checks once whether standard error is a terminal; show_progress then joins the text of the
 * transfers, cuts it to the width and redraws, and end_progress erases it. The ProgressLine handed
 * to these calls holds the state between them, so other output should wait until end_progress has
 * run, or it lands on the drawn line.
 */
#include "commands/add/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

namespace vesk::add {
namespace {

// The line must not wrap, or "\r" would no longer bring the cursor back to its start.
void fit_to_terminal(std::string& text) {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return;
    // The limit counts bytes, not columns, so a name with multibyte characters is cut earlier than
    // it needs to be, but the line does not wrap.
    std::size_t limit = size.ws_col - 1;
    if (text.size() <= limit) return;
    // Never cut inside a UTF-8 sequence.
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    text.resize(limit);
}

}  // namespace

ProgressLine start_progress() {
    ProgressLine line;
    line.active = isatty(STDERR_FILENO) != 0;
    return line;
}

std::string human_size(double bytes) {
    constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // 1572864 is divided twice and gives "1.5 MiB". The bound on unit stops at TiB, where larger
    // values just keep growing.
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, kUnits[unit])
                     : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string describe_transfer(const Transfer& transfer) {
    const double seconds = transfer.seconds;
    const std::string amount =
        transfer.total
            ? fmt::format("{} / {}", human_size(transfer.received), human_size(*transfer.total))
            : human_size(transfer.received);
    // With no time elapsed there is no rate to divide by, so it is left out.
    if (seconds <= 0) return fmt::format("{}  {}", transfer.name, amount);
    return fmt::format("{}  {}  {}/s", transfer.name, amount,
                       human_size(transfer.received / seconds));
}

void show_progress(ProgressLine& line, const std::vector<Transfer>& transfers) {
    if (!line.active || transfers.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    // The first draw is not held back, nor is the first one after end_progress, which clears
    // drawn.
    if (line.drawn && now - line.last_drawn < std::chrono::milliseconds(100)) return;
    std::string text;
    for (const auto& transfer : transfers) {
        if (!text.empty()) text += "  |  ";
        text += describe_transfer(transfer);
    }
    fit_to_terminal(text);
    // Our own standard-output lines must reach the terminal before the line is drawn.
    std::fflush(stdout);
    fmt::print(stderr, "\r{}\x1b[K", text);
    std::fflush(stderr);
    line.drawn = true;
    line.last_drawn = now;
}

void end_progress(ProgressLine& line) {
    // An inactive line is never drawn, so redirected output gets no escape codes.
    if (!line.drawn) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    line.drawn = false;
}

}  // namespace vesk::add
