#include "commands/add/install.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "commands/add/archive.hpp"
#include "commands/add/expiry.hpp"
#include "commands/add/hooks.hpp"
#include "commands/add/ownership.hpp"
#include "commands/add/placement.hpp"
#include "commands/add/progress.hpp"
#include "commands/add/resolve.hpp"
#include "util/fs.hpp"
#include "util/network/find_package.hpp"
#include "util/network/http.hpp"
#include "util/paths.hpp"

namespace vesk::add {
namespace {

bool has_separator(std::string_view text) {
    return text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// Names and versions come from repository indexes and become single components of the
// working and manifest paths.
Result<void> check_path_safety(const db::PackageRecord& entry) {
    if (entry.name == "." || entry.name == ".." || has_separator(entry.name) ||
        has_separator(entry.version)) {
        return fail(fmt::format("ERROR: Invalid package name or version '{}@{}'", entry.name,
                                entry.version));
    }
    return {};
}

Result<std::string> download_archive(const db::PackageRecord& entry, sqlite3* cache_db) {
    if (auto ready = fs::ensure_private_folder(paths::kDownloadsFolder, ""); !ready) {
        return std::unexpected(ready.error());
    }
    auto record = net::find_package(cache_db, entry.name, entry.version);
    if (!record) return std::unexpected(record.error());
    const std::string file = fmt::format("{}-{}.tar.zst", record->name, record->version);
    const std::string path = fmt::format("{}/{}", paths::kDownloadsFolder, file);
    ProgressLine progress = start_progress(record->name);
    auto downloaded = net::download_to_file(
        record->url, path, [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
            show_progress(progress, received, total);
        });
    end_progress(progress);
    if (!downloaded) return std::unexpected(downloaded.error());
    return path;
}

// Writes the manifest, warns about files other packages own, copies, then deletes what only
// the previous version had. Gives the manifest's lines, or nullopt without a data folder.
Result<std::optional<std::vector<std::string>>> place_files(
    const std::string& name, const std::string& extraction_folder, sqlite3* local_db,
    const std::vector<std::string>& previous) {
    const std::string data_folder = extraction_folder + "/data";
    if (!fs::exists(data_folder)) return std::nullopt;
    // cp would follow a "data" symlink and copy whatever it points at, none of which the
    // manifest could list.
    if (fs::is_symlink(data_folder)) {
        return fail_over(Error{"the data folder is a symbolic link", {}},
                         fmt::format("ERROR: Failed to copy files for {}", name));
    }
    auto lines = write_manifest(name, data_folder);
    if (!lines) return std::unexpected(lines.error());
    if (auto warned = warn_conflicts(local_db, name, data_folder, *lines); !warned) {
        return std::unexpected(warned.error());
    }
    if (auto copied = copy_package_files(data_folder, name); !copied) {
        return std::unexpected(copied.error());
    }
    if (auto dropped = drop_unlisted_paths(local_db, name, previous, *lines); !dropped) {
        return std::unexpected(dropped.error());
    }
    return std::optional(std::move(*lines));
}

Result<void> run_enabled_hook(const std::string& extraction_folder, Hook hook) {
    const bool pre = hook == Hook::PreInstall;
    if (!hook_enabled(extraction_folder, pre, !pre)) return {};
    return run_hook(extraction_folder, hook);
}

// One package from download to registration; its working files stay when it fails.
Result<void> install_one(const db::PackageRecord& entry, const std::string& reason,
                         sqlite3* local_db, sqlite3* cache_db) {
    fmt::print("Processing '{}'...\n", entry.name);
    if (auto safe = check_path_safety(entry); !safe) return safe;

    auto archive = download_archive(entry, cache_db);
    if (!archive) return std::unexpected(archive.error());
    if (auto verified = verify_archive(*archive, entry.hash); !verified) return verified;

    if (auto ready = fs::ensure_private_folder(paths::kExtractedFolder, ""); !ready) {
        return fail_over(ready.error(), fmt::format("ERROR: Unable to extract {}", entry.name));
    }
    const std::string extraction_folder =
        fmt::format("{}/{}", paths::kExtractedFolder, entry.name);
    if (auto extracted = extract_archive(*archive, extraction_folder, entry.name); !extracted) {
        return extracted;
    }

    if (auto hooked = run_enabled_hook(extraction_folder, Hook::PreInstall); !hooked) {
        return hooked;
    }
    // Read before the new manifest replaces the old one.
    auto previous = previous_paths(local_db, entry.name);
    if (!previous) return std::unexpected(previous.error());
    auto placed = place_files(entry.name, extraction_folder, local_db, *previous);
    if (!placed) return std::unexpected(placed.error());
    if (auto hooked = run_enabled_hook(extraction_folder, Hook::PostInstall); !hooked) {
        return hooked;
    }
    const db::Ownership ownership{reason, registered_paths(entry.name, std::move(*placed)),
                                  entry.depends};
    if (auto registered = register_package(local_db, entry.name, entry.version, ownership);
        !registered) {
        return registered;
    }

    // Leftovers are harmless: the next install of this package replaces them.
    (void)fs::remove_tree(extraction_folder);
    unlink(archive->c_str());
    return {};
}

// Resolution and the plan: everything add prints before it changes anything.
Result<std::vector<db::PackageRecord>> resolve_and_plan(const std::vector<std::string>& requests,
                                                        bool force, sqlite3* local_db,
                                                        sqlite3* cache_db) {
    fmt::print("Resolving packages and dependencies...\n");
    Resolution resolution;
    for (const auto& request : requests) {
        if (auto resolved = resolve_package(local_db, cache_db, request, resolution, true, force);
            !resolved) {
            return std::unexpected(resolved.error());
        }
    }

    if (auto fresh = check_index_expiry(cache_db, resolution.install_list); !fresh) {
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
                           sqlite3* local_db, sqlite3* cache_db) {
    auto plan = resolve_and_plan(requests, force, local_db, cache_db);
    if (!plan) return std::unexpected(plan.error());
    return {};
}

Result<void> install_packages(const std::vector<std::string>& requests, bool force,
                              sqlite3* local_db, sqlite3* cache_db, NamedReason named) {
    auto plan = resolve_and_plan(requests, force, local_db, cache_db);
    if (!plan) return std::unexpected(plan.error());
    auto reasons = prepare_ownership(local_db, cache_db, *plan, requests, named);
    if (!reasons) return std::unexpected(reasons.error());
    for (const auto& entry : *plan) {
        if (auto installed = install_one(entry, reasons->at(entry.name), local_db, cache_db);
            !installed) {
            return installed;
        }
    }
    fmt::print("Done.\n");
    return {};
}

}  // namespace vesk::add
