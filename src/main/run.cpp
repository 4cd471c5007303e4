#include "main/run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "commands/add/install.hpp"
#include "commands/remove/orphans.hpp"
#include "commands/remove/remove.hpp"
#include "commands/run_record.hpp"
#include "commands/transaction_hooks.hpp"
#include "commands/update/update.hpp"
#include "commands/upgrade/upgrade.hpp"
#include "main/dispatch.hpp"
#include "main/run_query.hpp"
#include "net/http.hpp"
#include "store/cache_db.hpp"
#include "store/local_db.hpp"
#include "store/trust.hpp"
#include "system/beneath.hpp"
#include "system/lock.hpp"
#include "system/paths.hpp"
#include "system/relocation.hpp"
#include "system/stamp.hpp"

namespace vesk::main {
namespace {

// A system's /tmp: hooks run from a copy below DIR/tmp, which a bare folder lacks.
Result<void> ensure_root_tmp(const system::Root& root) {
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

Result<bool> dispatch(const main::CliCommand& command, const commands::Context& context) {
    return std::visit(
        Overloaded{
            [&](const main::Add& add) {
                if (add.locked) return done(add::add_locked(*add.locked, add.dry_run, context));
                if (add.dry_run) {
                    return done(add::plan_packages(add.packages, add.force, context));
                }
                return done(add::install_packages(add.packages, add.force, context));
            },
            [&](const main::Update&) { return done(update::update_repositories(context)); },
            [&](const main::Upgrade&) { return done(upgrade::upgrade_packages(context)); },
            [&](const main::Remove& remove) {
                if (remove.orphans) return done(remove::remove_orphans(context, remove.dry_run));
                return done(remove::remove_packages(remove.packages, context));
            },
            [](const auto&) -> Result<bool> { return fail("ERROR: Not a command of vesk-core"); },
        },
        command);
}

// The run lock's folder, which a bare container may lack; only root can create in it.
Result<void> ensure_lock_folder() {
    const std::string folder(system::kLockFolder);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail_over(os_error(errno),
                         fmt::format("ERROR: Unable to create folder {}. Are you root ?", folder));
    }
    return {};
}

// Takes the run lock, moves databases left at their old place, opens both databases and runs
// the command; the databases are closed again on return.
Result<bool> run_writing(const main::Cli& cli, commands::Context& context) {
    if (auto folders = system::check_root_folders(context.root); !folders) {
        return std::unexpected(folders.error());
    }
    if (auto tmp = ensure_root_tmp(context.root); !tmp) return std::unexpected(tmp.error());
    // Held until the command ends; closing the descriptor releases it. It stays on the host
    // whatever the root, so two runs never manage one system at once. Taken before the
    // databases are opened, so that no other run sees them while they move.
    if (auto folder = ensure_lock_folder(); !folder) return std::unexpected(folder.error());
    auto lock = system::acquire_run_lock(std::string(system::kLockFile));
    if (!lock) {
        return fail_over(lock.error(), fmt::format("ERROR: Unable to lock {}", system::kLockFile));
    }
    for (const std::string_view file : {system::kLocalDb, system::kCacheDb}) {
        if (auto moved = system::move_old_database(context.root, file); !moved) {
            return std::unexpected(moved.error());
        }
    }
    // Declared in this order so the cache closes before the local database.
    auto local = store::open_local_db(context.root);
    if (!local) return std::unexpected(local.error());
    auto cache = store::open_cache_db(context.root);
    if (!cache) return std::unexpected(cache.error());
    if (auto adopted = store::adopt_trust(local->get(), cache->get()); !adopted) {
        return std::unexpected(adopted.error());
    }
    context.local_db = local->get();
    context.cache_db = cache->get();
    context.run_lock = lock->get();
    // A killed run's post-transaction hooks come before anything else this one changes.
    if (auto hooked = commands::run_left_over_hooks(context); !hooked) {
        return std::unexpected(hooked.error());
    }
    commands::RunRecord record;
    context.arguments = cli.arguments;
    if (context.settings.keep_transactions > 0) context.record = &record;
    auto outcome = dispatch(cli.command, context);
    auto closed = commands::close_record(context, outcome && *outcome);
    context.record = nullptr;
    if (outcome && !closed) return std::unexpected(closed.error());
    return outcome;
}

// The root's /tmp and the databases' folders as they will be created, and the databases,
// whose folders gain and lose journals with every change.
void note_databases(const system::Root& root, system::Touched* touched) {
    if (!root.is_host()) system::note_missing_folders(touched, root, "/tmp");
    for (const auto& [folder, file] : {std::pair{system::kLocalDbFolder, system::kLocalDb},
                                       std::pair{system::kCacheDbFolder, system::kCacheDb}}) {
        system::note_missing_folders(touched, root, folder);
        system::note_touched(touched, folder);
        system::note_touched(touched, file);
    }
}

}  // namespace

Result<bool> run(const main::Cli& cli) {
    if (is_query(cli.command)) return run_query(cli);
    auto context = prepare_context(cli);
    if (!context) return std::unexpected(context.error());
    if (main::is_read_only(cli.command)) {  // the dry runs
        return with_read_only_databases(std::move(*context), [&](const commands::Context& ready) {
            return dispatch(cli.command, ready);
        });
    }
    auto epoch = system::source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
    if (!epoch) return std::unexpected(epoch.error());
    system::Touched touched;
    if (*epoch) {
        touched.epoch = **epoch;
        context->touched = &touched;
        note_databases(context->root, context->touched);
    }
    auto outcome = run_writing(cli, *context);
    // Once the databases are closed, so that nothing changes those times afterwards; a
    // failed run gets them too, so that what it left is the same every time.
    if (context->touched) {
        if (auto stamped = system::apply_stamps(context->root, touched); !stamped && outcome) {
            return fail_over(stamped.error(), "ERROR: Unable to apply SOURCE_DATE_EPOCH");
        }
    }
    return outcome;
}

}  // namespace vesk::main
