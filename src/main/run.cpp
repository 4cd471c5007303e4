#include "main/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "commands/add/install.hpp"
#include "commands/remove/orphans.hpp"
#include "commands/remove/remove.hpp"
#include "commands/update/update.hpp"
#include "commands/upgrade/upgrade.hpp"
#include "main/dispatch.hpp"
#include "main/run_query.hpp"
#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"
#include "util/lock.hpp"
#include "util/network/http.hpp"
#include "util/paths.hpp"

namespace vesk {
namespace {

// A system's /tmp: the databases of a root live below DIR/tmp, which a bare folder lacks.
Result<void> ensure_root_tmp(const paths::Root& root) {
    if (root.is_host()) return {};
    const std::string tmp = root.at("/tmp");
    struct stat st;
    if (lstat(tmp.c_str(), &st) == 0) return {};
    const auto unable = [&](int code) {
        return fail_over(os_error(code), fmt::format("ERROR: Unable to create folder {}. Are "
                                                     "you root ?",
                                                     tmp));
    };
    if (mkdir(tmp.c_str(), 0700) != 0) return unable(errno);
    // Set after creation: the umask would otherwise clear the bits others need.
    if (chown(tmp.c_str(), 0, 0) != 0 || chmod(tmp.c_str(), 01777) != 0) return unable(errno);
    return {};
}

Result<bool> dispatch(const cli::CliCommand& command, const Context& context) {
    return std::visit(
        Overloaded{
            [&](const cli::Add& add) {
                if (add.dry_run) {
                    return done(add::plan_packages(add.packages, add.force, context));
                }
                return done(add::install_packages(add.packages, add.force, context));
            },
            [&](const cli::Update&) { return done(update::update_repositories(context)); },
            [&](const cli::Upgrade&) { return done(upgrade::upgrade_packages(context)); },
            [&](const cli::Remove& remove) {
                if (remove.orphans) return done(remove::remove_orphans(context, remove.dry_run));
                return done(remove::remove_packages(remove.packages, context));
            },
            [](const auto&) -> Result<bool> { return fail("ERROR: Not a command of vesk-core"); },
        },
        command);
}

}  // namespace

Result<bool> run(const cli::Cli& cli) {
    if (is_query(cli.command)) return run_query(cli);
    auto context = prepare_context(cli);
    if (!context) return std::unexpected(context.error());
    if (cli::is_read_only(cli.command)) {  // the dry runs
        return with_read_only_databases(std::move(*context), [&](const Context& ready) {
            return dispatch(cli.command, ready);
        });
    }
    net::set_transfer_timeout(context->settings.timeout_seconds);
    if (auto tmp = ensure_root_tmp(context->root); !tmp) return std::unexpected(tmp.error());
    // Declared in this order so the cache closes before the local database.
    auto local = db::open_local_db(context->root);
    if (!local) return std::unexpected(local.error());
    auto cache = db::open_cache_db(context->root);
    if (!cache) return std::unexpected(cache.error());
    // Held until the command ends; closing the descriptor releases it. It stays on the host
    // whatever the root, so two runs never manage one system at once.
    auto lock = acquire_run_lock(std::string(paths::kLockFile));
    if (!lock) {
        return fail_over(lock.error(), fmt::format("ERROR: Unable to lock {}", paths::kLockFile));
    }
    context->local_db = local->get();
    context->cache_db = cache->get();
    return dispatch(cli.command, *context);
}

}  // namespace vesk
