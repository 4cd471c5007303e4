// vesk.conf: a text either fails at one of its lines or gives settings inside their ranges,
// which written back out as "Key = Value" lines read back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "fuzz_support.hpp"
#include "system/manifest.hpp"

namespace {

using vesk::fuzz::check;

std::size_t line_count(std::string_view text) {
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    return lines;
}

// The line number an error names: the digits between "ERROR: vesk.conf:" and the next ':'.
std::size_t error_line(std::string_view message) {
    constexpr std::string_view kPrefix = "ERROR: vesk.conf:";
    check(message.starts_with(kPrefix), "an error without its file and line");
    message.remove_prefix(kPrefix.size());
    std::size_t number = 0;
    std::size_t digits = 0;
    for (; digits < message.size() && message[digits] >= '0' && message[digits] <= '9'; ++digits) {
        number = number * 10 + static_cast<std::size_t>(message[digits] - '0');
    }
    check(digits > 0 && message.substr(digits).starts_with(": "), "an error without a line");
    return number;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

void check_ranges(const vesk::config::Settings& settings) {
    check(settings.timeout_seconds <= 1'000'000, "a timeout above its range");
    check(settings.parallel_downloads >= 1 &&
              settings.parallel_downloads <= vesk::config::kMaxParallelDownloads,
          "parallel downloads outside 1 to 20");
    for (const auto& name : settings.hold_packages) {
        check(!name.empty() && vesk::system::is_safe_name(name), "a held name that is unsafe");
        check(name.find_first_of("@ \t\r\f\v\n") == std::string::npos,
              "a held name with '@' or a blank");
    }
    for (const auto& path : settings.protected_paths) {
        check(path.starts_with('/'), "a protected path that is not absolute");
        check(path.find_first_of(" \t\r\f\v\n") == std::string::npos, "a blank in a path");
    }
    check(settings.log.empty() || settings.log.starts_with('/'), "a relative log path");
}

}  // namespace

// Whether a line of `text` holds a "#" after its first character.
static bool has_inner_hash(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (text.substr(start, end - start).find('#', 1) != std::string_view::npos) return true;
        start = end + 1;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vesk::config::parse_settings(text, "vesk.conf");
    if (!parsed) {
        const std::size_t line = error_line(parsed.error().message);
        check(line >= 1 && line <= line_count(text), "an error at a line the text lacks");
        return 0;
    }
    const auto& settings = parsed->settings;
    check_ranges(settings);
    check(parsed->warnings.size() < line_count(text) + 1, "more warnings than lines");
    for (const auto& warning : parsed->warnings) {
        check(warning.starts_with("WARN: vesk.conf:"), "a warning without its file");
        check(warning.find(": unknown setting '") != std::string::npos, "an odd warning");
    }

    // A "#" inside a line ends the value before it; such a text is left out of the round trip
    // below, which writes the values back on lines of their own.
    if (has_inner_hash(text)) return 0;
    const std::string again =
        "Timeout = " + std::to_string(settings.timeout_seconds) +
        "\nParallelDownloads = " + std::to_string(settings.parallel_downloads) +
        "\nHoldPackages = " + joined(settings.hold_packages) +
        "\nProtectedPaths = " + joined(settings.protected_paths) + "\nLog = " + settings.log + "\n";
    const auto reread = vesk::config::parse_settings(again, "vesk.conf");
    check(reread.has_value(), "settings written back out do not read");
    check(reread->warnings.empty(), "settings written back out warn");
    const auto& same = reread->settings;
    check(same.timeout_seconds == settings.timeout_seconds &&
              same.parallel_downloads == settings.parallel_downloads &&
              same.hold_packages == settings.hold_packages &&
              same.protected_paths == settings.protected_paths && same.log == settings.log,
          "settings written back out read differently");
    return 0;
}
