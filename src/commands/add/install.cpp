#include "commands/add/install.hpp"

#include <fmt/format.h>

#include "commands/add/configuration.hpp"
#include "commands/add/download_plan.hpp"
#include "commands/add/expiry.hpp"
#include "commands/add/fetcher.hpp"
#include "commands/add/files.hpp"
#include "commands/add/hooks.hpp"
#include "commands/add/ownership.hpp"
#include "commands/add/placement.hpp"
#include "commands/add/resolve.hpp"
#include "util/db/file_facts.hpp"
#include "util/file_facts.hpp"
#include "util/fs.hpp"
#include "util/network/transfer_settings.hpp"
#include "util/paths.hpp"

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
    auto facts = facts::collect(data_folder, *lines);
    if (!facts) {
        return fail_over(facts.error(), fmt::format("ERROR: Failed to copy files for {}", name));
    }
    return Listing{std::move(*lines), std::move(*facts)};
}

// Writes the manifest, warns about files other packages own, keeps edited configuration
// files, copies, then deletes what only the previous version had. Gives the manifest's lines
// and the facts to record, or nullopt without a data folder. `listed` holds them when the
// data folder was listed ahead and has not changed since.
Result<std::optional<Listing>> place_files(const std::string& name,
                                           const std::string& extraction_folder,
                                           const Context& context,
                                           const std::vector<std::string>& previous,
                                           std::optional<Listing> listed) {
    const std::string data_folder = extraction_folder + "/data";
    if (!fs::exists(data_folder)) return std::nullopt;
    // cp would follow a "data" symlink and copy whatever it points at, none of which the
    // manifest could list.
    if (fs::is_symlink(data_folder)) {
        return fail_over(Error{"the data folder is a symbolic link", {}},
                         fmt::format("ERROR: Failed to copy files for {}", name));
    }
    auto listing = list_now(name, data_folder, std::move(listed));
    if (!listing) return std::unexpected(listing.error());
    const std::vector<std::string>& lines = listing->lines;
    if (auto written = write_manifest(context.root, name, lines); !written) {
        return std::unexpected(written.error());
    }
    if (auto warned = warn_conflicts(context.local_db, name, data_folder, lines); !warned) {
        return std::unexpected(warned.error());
    }
    auto recorded = db::recorded_facts(context.local_db, name);
    if (!recorded) return fail_over(recorded.error(), "ERROR: Unable to read package owners");
    auto kept = keep_edited_configuration(context, name, data_folder, std::move(listing->facts),
                                          *recorded);
    if (!kept) return std::unexpected(kept.error());
    listing->facts = std::move(*kept);
    if (auto copied = copy_package_files(data_folder, name, context.root); !copied) {
        return std::unexpected(copied.error());
    }
    if (auto dropped = drop_unlisted_paths(context, name, previous, lines, *recorded); !dropped) {
        return std::unexpected(dropped.error());
    }
    return std::optional(std::move(*listing));
}

// Whether the hook is to run; false when it did not.
Result<bool> run_enabled_hook(const std::string& extraction_folder, Hook hook,
                              const paths::Root& root) {
    const bool pre = hook == Hook::PreInstall;
    if (!hook_enabled(extraction_folder, pre, !pre)) return false;
    if (auto ran = run_hook(extraction_folder, hook, root); !ran) return std::unexpected(ran.error());
    return true;
}

// One package from download to registration; its working files stay when it fails.
Result<void> install_one(const db::PackageRecord& entry, const std::string& reason,
                         const Result<std::size_t>& source, Fetcher& fetcher,
                         const Context& context) {
    fmt::print("Processing '{}'...\n", entry.name);
    if (auto received = receive_archive(source, fetcher); !received) return received;
    const std::string extraction_folder =
        fmt::format("{}/{}", paths::kExtractedFolder, entry.name);
    auto listed = take_listing(fetcher, *source);

    auto pre_hook = run_enabled_hook(extraction_folder, Hook::PreInstall, context.root);
    if (!pre_hook) return std::unexpected(pre_hook.error());
    // A pre-installation script may have changed the data folder: list it anew then.
    if (*pre_hook) listed.reset();
    // Read before the new manifest replaces the old one.
    auto previous = previous_paths(context, entry.name);
    if (!previous) return std::unexpected(previous.error());
    auto placed =
        place_files(entry.name, extraction_folder, context, *previous, std::move(listed));
    if (!placed) return std::unexpected(placed.error());
    if (auto hooked = run_enabled_hook(extraction_folder, Hook::PostInstall, context.root); !hooked) {
        return std::unexpected(hooked.error());
    }
    std::optional<std::vector<std::string>> lines;
    std::optional<std::vector<db::FileFact>> facts;
    if (*placed) {
        lines = std::move((*placed)->lines);
        facts = std::move((*placed)->facts);
    }
    const db::Ownership ownership{
        reason, registered_paths(context.root, entry.name, std::move(lines)), entry.depends,
        std::move(facts)};
    if (auto registered = register_package(context.local_db, entry.name, entry.version, ownership);
        !registered) {
        return registered;
    }

    discard_working_files(fetcher, *source);
    return {};
}

// Resolution and the plan: everything add prints before it changes anything.
Result<std::vector<db::PackageRecord>> resolve_and_plan(const std::vector<std::string>& requests,
                                                        bool force, const Context& context) {
    fmt::print("Resolving packages and dependencies...\n");
    Resolution resolution;
    for (const auto& request : requests) {
        if (auto resolved = resolve_package(context, request, resolution, true, force);
            !resolved) {
            return std::unexpected(resolved.error());
        }
    }

    if (auto fresh = check_index_expiry(context.cache_db, context.root, resolution.install_list); !fresh) {
        return std::unexpected(fresh.error());
    }
    fmt::print("The following packages will be installed:\n");
    for (const auto& entry : resolution.install_list) {
        fmt::print("| {} (v{}) | ", entry.name, entry.version);
    }
    fmt::print("\n\n");
    return std::move(resolution.install_list);
}

}  // namespace

Result<void> plan_packages(const std::vector<std::string>& requests, bool force,
                           const Context& context) {
    auto plan = resolve_and_plan(requests, force, context);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

Result<void> install_packages(const std::vector<std::string>& requests, bool force,
                              const Context& context, NamedReason named) {
    auto plan = resolve_and_plan(requests, force, context);
    if (!plan) return std::unexpected(plan.error());
    auto reasons = prepare_ownership(context, *plan, requests, named);
    if (!reasons) return std::unexpected(reasons.error());
    // Archives are fetched ahead; each package is still installed, and any failure of it
    // reported, only when its turn comes. Leaving stops the fetcher.
    const auto& list = *plan;
    DownloadPlan downloads = plan_downloads(list, context);
    Fetcher fetcher;
    start_fetcher(fetcher, std::move(downloads.jobs),
                  context.settings.parallel_downloads);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto installed = install_one(list[i], reasons->at(list[i].name), downloads.sources[i],
                                         fetcher, context);
            !installed) {
            return installed;
        }
    }
    fmt::print("Done.\n");
    return {};
}

}  // namespace vesk::add
