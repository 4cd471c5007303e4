#pragma once
// `vesk history`: the runs that changed the system, and what each did to its packages.

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// Prints one line per recorded run, oldest first: "{id} {YYYY-MM-DDTHH:MM:SSZ} {state} vesk
/// {arguments}", the time it started in UTC. With `id`, that run's line and then one line per
/// package in its order ("  installed {name} {version}", "  reinstalled {name} {version}",
/// "  upgraded {name} {old} -> {new}", "  removed {name} {version}", "  replaced {name}
/// {version} by {other}"); fails with "ERROR: No transaction {id}" when there is none. With
/// `json`, one document `{"schema":1,"transactions":[...]}` instead.
Result<void> show_history(std::optional<std::int64_t> id, bool json,
                          const commands::Context& context);

}  // namespace vesk::query
