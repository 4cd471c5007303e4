#pragma once
// Running the transaction hooks of a writing run: the pre-transaction ones once its plan is
// known, the post-transaction ones once for everything it changed, also after a failure, and
// those a killed run left recorded at the start of the next one.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "config/transaction_hooks.hpp"
#include "store/pending_hooks.hpp"

namespace vesk::commands {

/// One package's part of a run: what happens to it and the paths it places (install,
/// upgrade) or deletes (removal), as the manifest writes them.
struct PackageChange {
    config::HookOperation operation = config::HookOperation::install;
    std::string name;
    std::vector<std::string> paths;
};

/// The hooks of the root as the run starts, their files' faults printed on standard output.
std::vector<config::TransactionHook> read_run_hooks(const Context& context);

/// The targets of `changes` that `hook` matches, sorted, each once.
std::vector<std::string> matched_targets(const config::TransactionHook& hook,
                                         const std::vector<PackageChange>& changes);

/// Runs the pre-transaction hooks among `hooks` that `planned` matches (names only), under
/// "Running pre-transaction hooks...". A failing one is warned about, unless it has
/// AbortOnFail: then the run ends with "ERROR: Hook '{name}' failed" over the cause.
Result<void> run_pre_transaction_hooks(const Context& context,
                                       const std::vector<config::TransactionHook>& hooks,
                                       const std::vector<PackageChange>& planned);

/// The post-transaction hooks that `change` matches, with their targets, as the hook files
/// stand now (a hook the package itself just placed included): what its registration records.
std::vector<store::PendingHook> post_hooks_matched(const Context& context,
                                                   const PackageChange& change);

/// Records what the post-transaction hooks, as the files stand now, match in `changes`, beside
/// what the registrations recorded (a pair recorded twice is kept once).
Result<void> record_post_hooks(const Context& context, const std::vector<PackageChange>& changes);

/// Runs the recorded post-transaction hooks, each once with its recorded targets, under
/// `heading` ("Running post-transaction hooks...\n" or the one for an interrupted run's),
/// forgetting each once it ran; nothing is printed when none is recorded. A failing hook is
/// warned about; only a database failure fails.
Result<void> run_post_transaction_hooks(const Context& context, std::string_view heading);

/// The post-transaction hooks a killed run left, run before anything else of this one.
Result<void> run_left_over_hooks(const Context& context);

}  // namespace vesk::commands
