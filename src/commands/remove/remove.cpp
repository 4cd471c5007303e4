/*
 * Removes packages one at a time between two rounds of hooks. Untracked packages are recorded
 * first, then the hook files are read and the pre-transaction hooks run against the planned names;
 * an error up to there returns before any named package is removed. The post-transaction hooks
 * take their targets from local.db, not from the plan, so they cover what is recorded there
 * however far the loop came.
 */
#include "commands/remove/remove.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "commands/removal.hpp"
#include "commands/transaction_hooks.hpp"
#include "config/repositories.hpp"
#include "store/ownership.hpp"
#include "system/paths.hpp"

namespace vesk::remove {
namespace {

Result<void> remove_one(const std::string& name, const std::vector<std::string>& names,
                        const commands::Context& context) {
    fmt::print("Processing {}\n", name);
    if (auto warned = commands::warn_dependents(context.local_db, name, names); !warned) {
        return warned;
    }
    return commands::remove_installed(name, context);
}

}  // namespace

Result<void> remove_packages(const std::vector<std::string>& names,
                             const commands::Context& context) {
    std::fputs("Retrieving installed packages...\n", stdout);
    // Packages an earlier vesk installed are taken in first, so that what they own is known.
    if (auto taken = store::take_in_untracked(context.local_db, context.cache_db,
                                              config::configured_names(context.root),
                                              context.root.at(system::kManifestFolder));
        !taken) {
        return fail_over(taken.error(), "ERROR: Unable to record installed packages in local.db");
    }
    const auto hooks = commands::read_run_hooks(context);
    std::vector<commands::PackageChange> planned;
    // The paths stay empty, so a pre-transaction hook can match here by package name only: a path
    // trigger finds nothing to compare.
    for (const auto& name : names) planned.push_back({config::HookOperation::remove, name, {}});
    if (auto hooked = commands::run_pre_transaction_hooks(context, hooks, planned); !hooked) {
        return hooked;
    }
    Result<void> removed;
    for (const auto& name : names) {
        removed = remove_one(name, names, context);
        if (!removed) break;
    }
    // What was removed before a failure still gets its post-transaction hooks.
    auto hooked =
        commands::run_post_transaction_hooks(context, "Running post-transaction hooks...\n");
    // When both failed, the removal's error is returned and the hooks' error is dropped.
    if (!removed) return removed;
    if (!hooked) return hooked;
    std::fputs("Done.\n", stdout);
    return {};
}

}  // namespace vesk::remove
