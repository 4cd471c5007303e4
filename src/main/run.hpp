#pragma once

#include "main/cli.hpp"
#include "util/error.hpp"

namespace vesk {

/// Opens both databases (read only, without the run lock, for the commands that only read),
/// runs the parsed command and closes them again. False when the command ended with status
/// 1 after saying why itself (a path without owner, a search without match).
Result<bool> run(const cli::Cli& cli);

}  // namespace vesk
