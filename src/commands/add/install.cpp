#include "commands/add/install.hpp"

#include <fmt/format.h>

#include <functional>
#include <unordered_map>

#include "base/fs.hpp"
#include "commands/add/configuration.hpp"
#include "commands/add/conflicts.hpp"
#include "commands/add/download_plan.hpp"
#include "commands/add/expiry.hpp"
#include "commands/add/fetcher.hpp"
#include "commands/add/files.hpp"
#include "commands/add/hooks.hpp"
#include "commands/add/linked_folders.hpp"
#include "commands/add/local_archive.hpp"
#include "commands/add/locked.hpp"
#include "commands/add/ownership.hpp"
#include "commands/add/placement.hpp"
#include "commands/add/replaces.hpp"
#include "commands/add/resolve.hpp"
#include "commands/history.hpp"
#include "commands/run_record.hpp"
#include "commands/transaction_hooks.hpp"
#include "formats/time.hpp"
#include "store/local_db.hpp"
#include "store/ownership.hpp"
#include "store/placed_files.hpp"
#include "system/paths.hpp"
#include "system/placed_files.hpp"

namespace vesk::add {
namespace {

// Waits until the fetcher has downloaded, verified and unpacked the entry whose turn it is;
// a failure that came earlier (unsafe name, lookup) shows only now.
Result<void> receive_archive(const Result<std::size_t>& source, Fetcher& fetcher) {
    if (!source) return std::unexpected(source.error());
    return await_job(fetcher, *source);
}

// The data folder's lines and facts, listed now unless `listed` holds them.
Result<Listing> list_now(const std::string& name, const std::string& data_folder,
                         std::optional<Listing> listed) {
    if (listed) return std::move(*listed);
    auto lines = list_package_files(data_folder);
    if (!lines) return std::unexpected(lines.error());
    auto facts = system::collect(data_folder, *lines);
    if (!facts) {
        return fail_over(facts.error(), fmt::format("ERROR: Failed to copy files for {}", name));
    }
    return Listing{std::move(*lines), std::move(*facts)};
}

// Moves the folders that stand at links of the root to where those lead, writes the
// manifest, warns about files other packages own, keeps edited configuration
// files, copies, then deletes what only the previous version had. Gives the manifest's lines
// and the facts to record, or nullopt without a data folder. `listed` holds them when the
// data folder was listed ahead and has not changed since.
Result<std::optional<Listing>> place_files(const std::string& name,
                                           const std::string& extraction_folder,
                                           const commands::Context& context,
                                           const std::vector<std::string>& previous,
                                           std::optional<Listing> listed) {
    const std::string data_folder = extraction_folder + "/data";
    if (!exists(data_folder)) return std::nullopt;
    // cp would follow a "data" symlink and copy whatever it points at, none of which the
    // manifest could list.
    if (is_symlink(data_folder)) {
        return fail_over(Error{"the data folder is a symbolic link", {}},
                         fmt::format("ERROR: Failed to copy files for {}", name));
    }
    auto folded = fold_linked_folders(data_folder, context.root);
    if (!folded) {
        return fail_over(folded.error(), fmt::format("ERROR: Failed to copy files for {}", name));
    }
    // The listing made ahead names the paths as the package spelled them.
    if (*folded) listed.reset();
    auto listing = list_now(name, data_folder, std::move(listed));
    if (!listing) return std::unexpected(listing.error());
    const std::vector<std::string>& lines = listing->lines;
    if (auto written = write_manifest(context.root, name, lines, context.touched); !written) {
        return std::unexpected(written.error());
    }
    if (auto warned = warn_conflicts(context.local_db, name, data_folder, lines); !warned) {
        return std::unexpected(warned.error());
    }
    // What was recorded matters only for the configuration files, under the protected prefixes.
    auto recorded =
        store::recorded_files_under(context.local_db, name, context.settings.protected_paths);
    if (!recorded) return fail_over(recorded.error(), "ERROR: Unable to read package owners");
    auto kept = keep_edited_configuration(context, name, data_folder, std::move(listing->facts),
                                          *recorded, previous);
    if (!kept) return std::unexpected(kept.error());
    listing->facts = std::move(*kept);
    if (auto copied =
            copy_package_files(data_folder, name, context.root, context.touched, context.run_lock);
        !copied) {
        return std::unexpected(copied.error());
    }
    if (auto dropped = drop_unlisted_paths(context, name, previous, lines); !dropped) {
        return std::unexpected(dropped.error());
    }
    return std::optional(std::move(*listing));
}

// Whether the hook is to run; false when it did not.
Result<bool> run_enabled_hook(const std::string& extraction_folder, Hook hook,
                              const commands::Context& context) {
    const bool pre = hook == Hook::PreInstall;
    if (!hook_enabled(extraction_folder, pre, !pre)) return false;
    // In another root the script's copy comes and goes in its /tmp.
    if (!context.root.is_host()) system::note_touched(context.touched, "/tmp");
    if (auto ran = run_hook(extraction_folder, hook, context.root, context.run_lock); !ran) {
        return std::unexpected(ran.error());
    }
    return true;
}

// One unpacked package from its hooks to registration, with `origin` in its row.
Result<void> install_unpacked(const store::PackageRecord& entry, const std::string& reason,
                              const std::string& extraction_folder, std::optional<Listing> listed,
                              std::string_view origin, const commands::Context& context) {
    if (auto begun = commands::begin_record(context); !begun) return begun;
    auto pre_hook = run_enabled_hook(extraction_folder, Hook::PreInstall, context);
    if (!pre_hook) return std::unexpected(pre_hook.error());
    // A pre-installation script may have changed the data folder: list it anew then.
    if (*pre_hook) listed.reset();
    // Read before the new manifest replaces the old one.
    auto previous = previous_paths(context, entry.name);
    if (!previous) return std::unexpected(previous.error());
    auto placed = place_files(entry.name, extraction_folder, context, *previous, std::move(listed));
    if (!placed) return std::unexpected(placed.error());
    if (auto hooked = run_enabled_hook(extraction_folder, Hook::PostInstall, context); !hooked) {
        return std::unexpected(hooked.error());
    }
    std::optional<std::vector<std::string>> lines;
    std::optional<std::vector<system::PlacedFile>> facts;
    if (*placed) {
        lines = std::move((*placed)->lines);
        facts = std::move((*placed)->facts);
    }
    store::Ownership ownership{
        reason,           registered_paths(context.root, entry.name, std::move(lines)),
        entry.depends,    entry.hash,
        std::nullopt,     std::string(origin),
        std::move(facts), entry.relations};
    if (context.touched) ownership.installed_at = formats::utc_text(context.touched->epoch);
    // The version the history log names as the one replaced, read before registration
    // replaces the row. Only the log needs it: its failure is never the install's.
    auto before = store::find_installed_version(context.local_db, entry.name);
    // A row whose version cannot be read is a package installed all the same.
    const bool upgrade = !before || *before;
    ownership.pending_hooks = commands::post_hooks_matched(
        context, {upgrade ? config::HookOperation::upgrade : config::HookOperation::install,
                  entry.name, ownership.paths});
    if (auto registered = register_package(context.local_db, entry.name, entry.version, ownership);
        !registered) {
        return registered;
    }
    if (auto recorded = commands::record_step(
            context, commands::install_step(entry.name, before ? *before : std::nullopt,
                                            entry.version, reason, entry.hash));
        !recorded) {
        return recorded;
    }
    if (!before) {
        commands::record_unknown(context, before.error());
        return {};
    }
    commands::record(context, commands::install_event(entry.name, *before, entry.version));
    return {};
}

// One package from download to registration; its working files stay when it fails.
Result<void> install_one(const store::PackageRecord& entry, const std::string& reason,
                         const Result<std::size_t>& source, Fetcher& fetcher,
                         const commands::Context& context) {
    fmt::print("Processing '{}'...\n", entry.name);
    if (auto received = receive_archive(source, fetcher); !received) return received;
    const std::string extraction_folder =
        fmt::format("{}/{}", system::kExtractedFolder, entry.name);
    auto listed = take_listing(fetcher, *source);
    if (auto installed = install_unpacked(entry, reason, extraction_folder, std::move(listed),
                                          store::kOfficial, context);
        !installed) {
        return installed;
    }
    discard_working_files(fetcher, *source);
    return {};
}

// A package of an archive on disk, already unpacked into `folder`; the archive stays where
// it is, the working folder goes once the package is installed.
Result<void> install_local(const store::PackageRecord& entry, const std::string& reason,
                           const std::string& folder, const commands::Context& context) {
    fmt::print("Processing '{}'...\n", entry.name);
    if (auto installed =
            install_unpacked(entry, reason, folder, std::nullopt, store::kLocal, context);
        !installed) {
        return installed;
    }
    (void)remove_tree(folder);
    return {};
}

// What resolution planned, and the names of the requested packages (an archive's by the
// name its metadata gives).
struct Planned {
    Resolution resolution;
    std::vector<std::string> named;
    std::vector<Replacement> replacements;  // installed packages the list replaces
};

// Fills the resolution and the names to register as named: from requests, or a lock.
using Resolver = std::function<Result<void>(Planned&)>;

// Unpacks and resolves a request that names an archive on disk.
Result<void> resolve_archive(const commands::Context& context, const std::string& path, bool force,
                             Planned& planned) {
    auto archive = open_local_archive(path);
    if (!archive) return std::unexpected(archive.error());
    planned.named.push_back(archive->record.name);
    Resolution& resolution = planned.resolution;
    if (resolution.visited.contains(archive->record.name)) {
        (void)remove_tree(archive->folder);
        return {};
    }
    resolution.local_folders[archive->record.name] = archive->folder;
    return resolve_record(context, std::move(archive->record), resolution, force);
}

void remove_local_folders(const Resolution& resolution) {
    for (const auto& [name, folder] : resolution.local_folders) (void)remove_tree(folder);
}

// The install list's entries that are downloaded from repositories.
std::vector<store::PackageRecord> remote_entries(const Resolution& resolution) {
    std::vector<store::PackageRecord> remote;
    for (const auto& entry : resolution.install_list) {
        if (!resolution.local_folders.contains(entry.name)) remote.push_back(entry);
    }
    return remote;
}

// Resolution and the plan: everything add prints before it changes anything.
Result<void> resolve_and_plan(const Resolver& resolve, const commands::Context& context,
                              Planned& planned) {
    fmt::print("Resolving packages and dependencies...\n");
    if (auto resolved = resolve(planned); !resolved) return resolved;
    const Resolution& resolution = planned.resolution;
    auto replacements = plan_replacements(context.local_db, resolution.install_list);
    if (!replacements) {
        return fail_over(replacements.error(), "ERROR: Unable to read package relations");
    }
    planned.replacements = std::move(*replacements);
    if (auto clear = check_conflicts(context.local_db, resolution.install_list,
                                     replaced_names(planned.replacements));
        !clear) {
        return clear;
    }
    if (auto fresh = check_index_expiry(context.local_db, context.cache_db, context.root,
                                        remote_entries(resolution));
        !fresh) {
        return std::unexpected(fresh.error());
    }
    fmt::print("The following packages will be installed:\n");
    for (const auto& entry : resolution.install_list) {
        fmt::print("| {} (v{}) | ", entry.name, entry.version);
    }
    fmt::print("\n\n");
    print_replacements(planned.replacements);
    return {};
}

Resolver by_requests(const std::vector<std::string>& requests, bool force,
                     const commands::Context& context) {
    return [&requests, force, &context](Planned& planned) -> Result<void> {
        for (const auto& request : requests) {
            if (is_archive_request(request)) {
                if (auto resolved = resolve_archive(context, request, force, planned); !resolved) {
                    return resolved;
                }
                continue;
            }
            planned.named.push_back(request);
            if (auto resolved = resolve_package(context, request, planned.resolution, true, force);
                !resolved) {
                return resolved;
            }
            // A provider asked for by what it provides is as named as the request.
            const auto provider = planned.resolution.providers.find(split_request(request).name);
            if (provider != planned.resolution.providers.end()) {
                planned.named.push_back(provider->second);
            }
        }
        return {};
    };
}

Resolver by_lock(const std::string& lock_file, const commands::Context& context) {
    return [&lock_file, &context](Planned& planned) -> Result<void> {
        auto named = resolve_locked(lock_file, context, planned.resolution);
        if (!named) return std::unexpected(named.error());
        planned.named = std::move(*named);
        return {};
    };
}

// The plan as the pre-transaction hooks see it: each package new to the system or installed
// again.
Result<std::vector<commands::PackageChange>> planned_changes(
    const std::vector<store::PackageRecord>& list, const commands::Context& context) {
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.name);
    auto states = store::package_states(context.local_db, names);
    if (!states) return fail_over(states.error(), "ERROR: Unable to read local.db");
    std::vector<commands::PackageChange> changes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        changes.push_back({(*states)[i].installed ? config::HookOperation::upgrade
                                                  : config::HookOperation::install,
                           std::move(names[i]),
                           {}});
    }
    return changes;
}

// The post-transaction hooks of what the run changed, before its end or its failure. The
// hook files are matched once more against every package the run installed, so that a hook
// a package shipped also runs for the packages installed before it.
Result<void> finish_run(Result<void> outcome, std::vector<commands::PackageChange> done,
                        const commands::Context& context) {
    for (auto& change : done) {
        auto paths = store::recorded_paths(context.local_db, change.name);
        if (!paths) return fail_over(paths.error(), "ERROR: Unable to read local.db");
        change.paths = std::move(*paths);
    }
    auto hooked = commands::record_post_hooks(context, done);
    if (hooked) {
        hooked = commands::run_post_transaction_hooks(context, "Running post-transaction hooks...\n");
    }
    if (!outcome) return outcome;
    if (!hooked) return hooked;
    fmt::print("Done.\n");
    return {};
}

// Installs the plan in its order; `done` counts the packages installed, also on failure.
Result<void> install_each(const Planned& planned, const commands::Context& context,
                          const std::unordered_map<std::string, std::string>& reasons,
                          std::size_t& done) {
    const Resolution& resolution = planned.resolution;
    // Archives are fetched ahead; each package is still installed, and any failure of it
    // reported, only when its turn comes. Leaving stops the fetcher.
    DownloadPlan downloads = plan_downloads(remote_entries(resolution), context);
    Fetcher fetcher(context.settings.timeout_seconds);
    start_fetcher(fetcher, std::move(downloads.jobs), context.settings.parallel_downloads);
    std::size_t next_download = 0;
    for (const auto& entry : resolution.install_list) {
        const std::string& reason = reasons.at(entry.name);
        const auto local = resolution.local_folders.find(entry.name);
        auto installed =
            local != resolution.local_folders.end()
                ? install_local(entry, reason, local->second, context)
                : install_one(entry, reason, downloads.sources[next_download++], fetcher, context);
        if (!installed) return installed;
        if (auto removed = remove_replaced(planned.replacements, entry, context); !removed) {
            return removed;
        }
        ++done;
    }
    return {};
}

Result<void> install_planned(const Planned& planned, const commands::Context& context,
                             NamedReason named) {
    const Resolution& resolution = planned.resolution;
    const auto& list = resolution.install_list;
    auto reasons = prepare_ownership(context, list, planned.named, named);
    if (!reasons) return std::unexpected(reasons.error());
    const auto hooks = commands::read_run_hooks(context);
    auto changes = planned_changes(list, context);
    if (!changes) return std::unexpected(changes.error());
    // The packages the plan replaces are removals to the pre-transaction hooks.
    auto before = *changes;
    for (const auto& replacement : planned.replacements) {
        before.push_back({config::HookOperation::remove, replacement.replaced, {}});
    }
    if (auto hooked = commands::run_pre_transaction_hooks(context, hooks, before); !hooked) {
        return hooked;
    }
    std::size_t done = 0;
    auto installed = install_each(planned, context, *reasons, done);
    changes->resize(done);
    return finish_run(std::move(installed), std::move(*changes), context);
}

}  // namespace

Result<void> plan_packages(const std::vector<std::string>& requests, bool force,
                           const commands::Context& context) {
    Planned planned;
    auto plan = resolve_and_plan(by_requests(requests, force, context), context, planned);
    remove_local_folders(planned.resolution);
    return plan;
}

Result<void> install_packages(const std::vector<std::string>& requests, bool force,
                              const commands::Context& context, NamedReason named) {
    Planned planned;
    if (auto plan = resolve_and_plan(by_requests(requests, force, context), context, planned);
        !plan) {
        return plan;
    }
    return install_planned(planned, context, named);
}

Result<void> add_locked(const std::string& lock_file, bool dry_run,
                        const commands::Context& context) {
    Planned planned;
    auto plan = resolve_and_plan(by_lock(lock_file, context), context, planned);
    if (!plan || dry_run) return plan;
    return install_planned(planned, context, NamedReason::Explicit);
}

}  // namespace vesk::add
