/*
 * Turns two environment variables into checked numbers: the parse functions take the raw text, so
 * they work without the environment, and the last two functions feed them from getenv. An unset
 * variable gives the default, but one set to an empty text is an error.
 */
#include "util/network/transfer_settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vesk::net {
namespace {

// Digits only: no sign, no spaces, no unit; nullopt also when it does not fit.
std::optional<unsigned> whole_number(const char* value) {
    // "5s" leaves last before the end and "-1" does not parse as unsigned, so both give nullopt;
    // "007" gives 7.
    const char* end = value + std::strlen(value);
    unsigned number = 0;
    const auto [last, error] = std::from_chars(value, end, number);
    if (value == end || error != std::errc{} || last != end) return std::nullopt;
    return number;
}

}  // namespace

Result<unsigned> parse_timeout(const char* value) {
    if (value == nullptr) return kDefaultTimeoutSeconds;
    // Seconds become curl's milliseconds in a long.
    const auto seconds = whole_number(value);
    // At the limit this is 1,000,000,000 milliseconds, which still fits a 32-bit long.
    if (!seconds || *seconds > 1'000'000) {
        return fail(fmt::format(
            "ERROR: VESK_TIMEOUT must be a whole number of seconds from 0 (no limit) to 1000000, "
            "not '{}'",
            value));
    }
    return *seconds;
}

Result<unsigned> parse_parallel_downloads(const char* value) {
    if (value == nullptr) return kDefaultParallelDownloads;
    const auto count = whole_number(value);
    // Zero is refused here, whereas the timeout accepts it as no limit.
    if (!count || *count < 1 || *count > kMaxParallelDownloads) {
        return fail(fmt::format(
            "ERROR: VESK_PARALLEL_DOWNLOADS must be a whole number from 1 to {}, not '{}'",
            kMaxParallelDownloads, value));
    }
    return *count;
}

Result<unsigned> transfer_timeout() { return parse_timeout(std::getenv("VESK_TIMEOUT")); }

Result<unsigned> parallel_downloads() {
    return parse_parallel_downloads(std::getenv("VESK_PARALLEL_DOWNLOADS"));
}

}  // namespace vesk::net
