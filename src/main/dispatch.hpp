#pragma once
// What both programs' command dispatchers share.

#include <sqlite3.h>

#include <functional>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "main/cli.hpp"

namespace vesk::main {

/// A visitor made of lambdas, one per command type.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

/// Lets a command that ends in success or an error stand where a status is expected.
inline Result<bool> done(Result<void> result) {
    if (!result) return std::unexpected(result.error());
    return true;
}

/// The context of a run before its databases are opened: the root named on the command line
/// (checked first: "ERROR: Unable to use {DIR} as the root") and the settings of that root
/// (config::load_settings' errors; the transfer variables are only checked for the commands
/// that transfer).
Result<commands::Context> prepare_context(const main::Cli& cli);

/// Checks that the root's database folders stay in it (system::check_root_folders), opens
/// both databases of `context`'s root read only (a missing one counts as empty; nothing
/// is created and no lock is taken, so this works for any user who can read them, also while
/// another vesk holds the lock) and runs `answer` with them.
Result<bool> with_read_only_databases(
    commands::Context context, const std::function<Result<bool>(const commands::Context&)>& answer);

}  // namespace vesk::main
