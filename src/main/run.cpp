#include "main/run.hpp"

#include <fmt/format.h>

#include "commands/add/install.hpp"
#include "commands/remove/remove.hpp"
#include "commands/update/update.hpp"
#include "commands/upgrade/upgrade.hpp"
#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"
#include "util/lock.hpp"
#include "util/network/transfer_settings.hpp"
#include "util/paths.hpp"

namespace vesk {
namespace {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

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

}  // namespace

Result<void> run(const cli::Cli& cli) {
    if (auto checked = check_transfer_settings(cli.command); !checked) return checked;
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
    sqlite3* local_db = local->get();
    sqlite3* cache_db = cache->get();
    return std::visit(
        Overloaded{
            [&](const cli::Add& add) {
                return add::install_packages(add.packages, add.force, local_db, cache_db);
            },
            [&](const cli::Update&) { return update::update_repositories(local_db, cache_db); },
            [&](const cli::Upgrade&) { return upgrade::upgrade_packages(local_db, cache_db); },
            [&](const cli::Remove& remove) {
                return remove::remove_packages(remove.packages, local_db, cache_db);
            },
        },
        cli.command);
}

}  // namespace vesk
