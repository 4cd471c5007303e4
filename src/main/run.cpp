#include "main/run.hpp"

#include <fmt/format.h>

#include "commands/add/install.hpp"
#include "commands/query/files.hpp"
#include "commands/query/info.hpp"
#include "commands/query/list.hpp"
#include "commands/query/owner.hpp"
#include "commands/query/search.hpp"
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

// Lets a command that ends in success or an error stand where a status is expected.
Result<bool> done(Result<void> result) {
    if (!result) return std::unexpected(result.error());
    return true;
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
            [&](const cli::List& list) {
                switch (list.filter) {
                    case cli::ListFilter::Upgradable:
                        return done(query::list_upgradable(local_db, cache_db));
                    case cli::ListFilter::Orphans:
                        return done(query::list_orphans(local_db, cache_db));
                    case cli::ListFilter::All: break;
                }
                return done(query::list_packages(local_db));
            },
            [&](const cli::Info& info) {
                return done(query::show_info(info.packages, local_db, cache_db));
            },
            [&](const cli::Files& files) {
                return done(query::list_files(files.packages, local_db));
            },
            [&](const cli::Owner& owner) {
                return query::show_owners(owner.paths, local_db, cache_db);
            },
            [&](const cli::Search& search) {
                return query::search_packages(search.terms, local_db, cache_db);
            },
        },
        command);
}

// Nothing is created and no lock is taken: these commands work for any user who can read
// the databases, also while another vesk holds the lock.
Result<bool> run_read_only(const cli::CliCommand& command) {
    auto local = db::open_local_db_readonly();
    if (!local) return std::unexpected(local.error());
    auto cache = db::open_cache_db_readonly();
    if (!cache) return std::unexpected(cache.error());
    return dispatch(command, local->get(), cache->get());
}

}  // namespace

Result<bool> run(const cli::Cli& cli) {
    if (cli::is_read_only(cli.command)) return run_read_only(cli.command);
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
