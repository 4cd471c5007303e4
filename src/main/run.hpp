#pragma once
// main/ (vesk::main): the entries of vesk and vesk-core: command line, dispatch, hand-over, report.

#include "base/error.hpp"
#include "main/cli.hpp"

namespace vesk::main {

/// Runs any parsed command. The queries and `add --dry-run` open both databases read only,
/// without the run lock; the others take the lock for the whole command. False when the
/// command ended with status 1 after saying why itself (a path without owner, a search
/// without match).
Result<bool> run(const main::Cli& cli);

}  // namespace vesk::main
