#pragma once
// The query commands, which the `vesk` program answers itself without loading the network
// and archive libraries that installing needs.

#include "base/error.hpp"
#include "main/cli.hpp"

namespace vesk::main {

/// True for list, info, files, owner and search.
bool is_query(const main::CliCommand& command);

/// Opens both databases read only (a missing one counts as empty; nothing is created and no
/// lock is taken) and answers the query. False when it ended with status 1 after saying why
/// itself (a path without owner, a search without match).
Result<bool> run_query(const main::Cli& cli);

}  // namespace vesk::main
