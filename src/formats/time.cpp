/*
 * Turns seconds since 1970 into UTC text and back, leaving the process's time zone out of it. The
 * two writers split the seconds with gmtime_r and differ only in the separator and the closing Z.
 * The parser works in stages: the length and separators are matched against a shape, then every
 * field is read as digits and checked for its range, and timegm joins the fields.
 */
#include "formats/time.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace vesk::formats {
namespace {

std::tm utc_parts(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    return parts;
}

// The number of `width` digits at `at` of `text`, or -1 when they are not all digits.
int digits(std::string_view text, std::size_t at, std::size_t width) {
    int number = 0;
    const char* end = text.data() + at + width;
    auto [ptr, ec] = std::from_chars(text.data() + at, end, number);
    // from_chars may stop early, as at the space in "1 ", so the end is checked too. It also
    // accepts a leading minus, which would let "-5" fill a two-digit field.
    if (ec != std::errc{} || ptr != end || text[at] == '-' || text[at] == '+') return -1;
    return number;
}

}  // namespace

std::optional<std::int64_t> parse_utc_text(std::string_view text) {
    constexpr std::string_view kShape = "0000-00-00 00:00:00";
    if (text.size() != kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
    }
    std::tm parts{};
    // A failed digits call gives -1, which falls below the lower bounds tested next: the year
    // becomes -1901 and the month -2.
    parts.tm_year = digits(text, 0, 4) - 1900;
    parts.tm_mon = digits(text, 5, 2) - 1;
    parts.tm_mday = digits(text, 8, 2);
    parts.tm_hour = digits(text, 11, 2);
    parts.tm_min = digits(text, 14, 2);
    parts.tm_sec = digits(text, 17, 2);
    if (parts.tm_year < -1900 || parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 ||
        parts.tm_mday > 31 || parts.tm_hour < 0 || parts.tm_hour > 23 || parts.tm_min < 0 ||
        parts.tm_min > 59 || parts.tm_sec < 0 || parts.tm_sec > 60) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(timegm(&parts));
}

std::string utc_text(std::int64_t seconds) {
    const std::tm parts = utc_parts(seconds);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900,
                       parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string utc_iso_text(std::int64_t seconds) {
    const std::tm parts = utc_parts(seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900,
                       parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace vesk::formats
