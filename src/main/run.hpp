#pragma once

#include "main/cli.hpp"
#include "util/error.hpp"

namespace vesk {

/// Opens both databases, runs the parsed command and closes them again.
Result<void> run(const cli::Cli& cli);

}  // namespace vesk
