#pragma once
// How both programs end: the texts and exit statuses of a parse or a run.

#include "base/error.hpp"
#include "main/cli.hpp"

namespace vesk::main {

/// Prints the help, version or usage error and returns its status.
int finish(const main::Exit& exit);

/// Prints a failed run's report after "Error: " and returns the exit status.
int finish(const Result<bool>& result);

}  // namespace vesk::main
