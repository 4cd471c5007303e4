#pragma once
// Time texts: seconds since the epoch written as the databases, signatures and logs show them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::formats {

/// `seconds` since 1970 as "YYYY-MM-DD HH:MM:SS" (UTC), the form SQLite gives
/// CURRENT_TIMESTAMP.
std::string utc_text(std::int64_t seconds);

/// `seconds` since 1970 as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string utc_iso_text(std::int64_t seconds);

/// Seconds since 1970 of a "YYYY-MM-DD HH:MM:SS" (UTC) text, as utc_text writes it; nullopt
/// for any other text.
std::optional<std::int64_t> parse_utc_text(std::string_view text);

}  // namespace vesk::formats
