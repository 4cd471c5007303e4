#pragma once
// The completion scripts of the shells, written from the command-line grammar.

#include <string>

#include "main/cli.hpp"

namespace vesk::main {

/// The completion script of `shell` for vesk: subcommands, their options, and their values
/// (package names read from the databases below the root given with --root, with the sqlite3
/// program, read only; paths; shells).
std::string completion_script(Shell shell);

}  // namespace vesk::main
