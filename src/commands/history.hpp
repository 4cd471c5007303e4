#pragma once
// The history log: one line per change committed, appended to the file the settings name
// inside the managed system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/context.hpp"

namespace vesk::commands {

/// "[YYYY-MM-DDTHH:MM:SSZ] " for `seconds` since the epoch, in UTC.
std::string stamp(std::int64_t seconds);

/// The time of a line: SOURCE_DATE_EPOCH when it holds a whole number, else the clock.
std::int64_t now();

/// What an install did: "installed {name} ({version})" without a `previous` version,
/// "reinstalled ..." at the same one, else "upgraded {name} ({previous} -> {version})".
std::string install_event(std::string_view name, const std::optional<std::string>& previous,
                          std::string_view version);

/// Appends the stamped `event` to the log of `context` (none when the setting is empty),
/// creating its folder (0755) and the file (0644) when missing. Never fails: the first line
/// of a run that cannot be written prints "WARN: Unable to write {file}: {error}" on
/// standard error, later ones nothing.
void record(const commands::Context& context, std::string_view event);

/// For a change whose line cannot be told (`why` says why, such as the version it replaced
/// that could not be read): warns as record does for a log that cannot be written, with
/// `why`'s message as the error, and never fails.
void record_unknown(const commands::Context& context, const Error& why);

}  // namespace vesk::commands
