#pragma once
// How both programs end: the texts and exit statuses of a parse or a run.

#include "main/cli.hpp"
#include "util/error.hpp"

namespace vesk {

/// Prints the help, version or usage error and returns its status.
int finish(const cli::Exit& exit);

/// Prints a failed run's report after "Error: " and returns the exit status.
int finish(const Result<bool>& result);

}  // namespace vesk
