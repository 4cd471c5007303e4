#include "main/run.hpp"

#include <fmt/format.h>

#include "commands/add/install.hpp"
#include "commands/remove/remove.hpp"
#include "commands/update/update.hpp"
#include "commands/upgrade/upgrade.hpp"
#include "main/dispatch.hpp"
#include "main/run_query.hpp"
#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"
#include "util/lock.hpp"
#include "util/network/transfer_settings.hpp"
#include "util/paths.hpp"

namespace vesk {
namespace {

// The transfer settings of the environment, checked before anything is touched so that a
// mistyped value never leaves a run half done.
Result<void> check_transfer_settings(const cli::CliCommand& command) {
    const bool transfers = std::holds_alternative<cli::Add>(command) ||
                           std::holds_alternative<cli::Update>(command) ||
                           std::holds_alternative<cli::Upgrade>(command);
    if (!transfers) return {};
    if (auto timeout = net::transfer_timeout(); !timeout) return std::unexpected(timeout.error());
    if (auto parallel = net::parallel_downloads(); !parallel) {
        return std::unexpected(parallel.error());
    }
    return {};
}

Result<bool> dispatch(const cli::CliCommand& command, sqlite3* local_db, sqlite3* cache_db) {
    return std::visit(
        Overloaded{
            [&](const cli::Add& add) {
                if (add.dry_run) {
                    return done(add::plan_packages(add.packages, add.force, local_db, cache_db));
                }
                return done(add::install_packages(add.packages, add.force, local_db, cache_db));
            },
            [&](const cli::Update&) {
                return done(update::update_repositories(local_db, cache_db));
            },
            [&](const cli::Upgrade&) { return done(upgrade::upgrade_packages(local_db, cache_db)); },
            [&](const cli::Remove& remove) {
                return done(remove::remove_packages(remove.packages, local_db, cache_db));
            },
            [](const auto&) -> Result<bool> { return fail("ERROR: Not a command of vesk-core"); },
        },
        command);
}

}  // namespace

Result<bool> run(const cli::Cli& cli) {
    if (is_query(cli.command)) return run_query(cli.command);
    if (cli::is_read_only(cli.command)) {  // add --dry-run
        return with_read_only_databases([&](sqlite3* local_db, sqlite3* cache_db) {
            return dispatch(cli.command, local_db, cache_db);
        });
    }
    if (auto checked = check_transfer_settings(cli.command); !checked) {
        return std::unexpected(checked.error());
    }
    // Declared in this order so the cache closes before the local database.
    auto local = db::open_local_db();
    if (!local) return std::unexpected(local.error());
    auto cache = db::open_cache_db();
    if (!cache) return std::unexpected(cache.error());
    // Held until the command ends; closing the descriptor releases it.
    auto lock = acquire_run_lock(std::string(paths::kLockFile));
    if (!lock) {
        return fail_over(lock.error(), fmt::format("ERROR: Unable to lock {}", paths::kLockFile));
    }
    return dispatch(cli.command, local->get(), cache->get());
}

}  // namespace vesk
