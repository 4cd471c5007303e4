/*
 * Takes one installed package off the system: its files, then its manifest, then its database
 * rows, then the notes of the removal in the log and the run's record. The paths given up on disk
 * are collected on the way, because matching the post-transaction hooks needs them before the rows
 * are dropped. Errors stop the sequence where it stands; files already deleted are not put back.
 */
#include "commands/removal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.hpp"
#include "commands/history.hpp"
#include "commands/run_record.hpp"
#include "commands/shared_paths.hpp"
#include "commands/transaction_hooks.hpp"
#include "store/ownership.hpp"
#include "store/placed_files.hpp"
#include "store/queries.hpp"
#include "system/beneath.hpp"
#include "system/manifest.hpp"
#include "system/paths.hpp"
#include "system/placed_files.hpp"

namespace vesk::commands {
namespace {

// Deletes the listed paths, longest first, except those another installed package lists and
// the links standing where the package placed folders; gives the paths it deleted or saved
// aside.
Result<std::vector<std::string>> delete_listed_paths(const std::string& manifest_file,
                                                     const std::string& name,
                                                     const commands::Context& context) {
    auto read = system::read_manifest(manifest_file);
    if (!read) return fail_over(read.error(), "ERROR: Unable to read package manifest");
    std::vector<std::string> paths = read->value_or(std::vector<std::string>{});
    // A path inside a folder is longer than the folder's own, so "/usr/share/x/a" goes before
    // "/usr/share/x" and the folder can be empty by its turn. The sort must also precede the owner
    // lookup, whose answers are matched to `paths` by index.
    system::sort_longest_first(paths);
    auto owners = other_owners_anywhere(context, paths, name);
    if (!owners) return fail_over(owners.error(), "ERROR: Unable to read package owners");
    // Every recorded fact is read: which paths were placed as folders, and so which links
    // must stay, follows from the kinds of all of them.
    auto recorded = store::recorded_placed_files(context.local_db, name);
    if (!recorded) return fail_over(recorded.error(), "ERROR: Unable to read package owners");
    const auto configuration =
        system::configuration_files(*recorded, context.settings.protected_paths);
    const auto folders = system::placed_folders(paths, *recorded);
    std::vector<std::string> given_up;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Another package lists this path too, so it stays and is not reported as given up.
        if ((*owners)[i]) continue;
        // Comes before the deletion, which would lose the edits. A file saved aside has left its
        // place, so it counts as given up and needs no deletion.
        auto saved = system::save_if_edited(context.root, configuration, paths[i]);
        if (!saved) return std::unexpected(saved.error());
        if (*saved) {
            fmt::print("WARN: {} was modified; saved as {}\n", paths[i], **saved);
            system::note_touched_parent(context.touched, paths[i]);
            given_up.push_back(paths[i]);
            continue;
        }
        auto deleted = system::delete_beneath(context.root, paths[i], folders.contains(paths[i]));
        if (!deleted) return std::unexpected(deleted.error());
        if (!*deleted) continue;  // a folder that still holds others' files, a link kept
        system::note_touched_parent(context.touched, paths[i]);
        given_up.push_back(paths[i]);
    }
    // The manifest goes last: if an earlier step fails it is still there, and a second run can
    // read the same list again.
    if (unlink(manifest_file.c_str()) != 0) return std::unexpected(os_error(errno));
    system::note_touched(context.touched, system::kManifestFolder);
    std::sort(given_up.begin(), given_up.end());
    return given_up;
}

}  // namespace

// Only warns; dependents don't stop the removal. Packages in `leaving` are skipped because they
// are going as well.
Result<void> warn_dependents(sqlite3* local_db, const std::string& name,
                             const std::vector<std::string>& leaving) {
    auto dependents = store::dependents_of(local_db, name);
    if (!dependents) {
        return fail_over(dependents.error(), "ERROR: Unable to read package dependencies");
    }
    std::string list;
    for (const auto& dependent : *dependents) {
        if (std::find(leaving.begin(), leaving.end(), dependent) != leaving.end()) continue;
        list += fmt::format("{}'{}'", list.empty() ? "" : ", ", dependent);
    }
    if (!list.empty()) fmt::print("WARN: '{}' is required by {}\n", name, list);
    return {};
}

Result<void> remove_installed(const std::string& name, const commands::Context& context,
                              std::string_view replaced_by) {
    sqlite3* local_db = context.local_db;
    // The name becomes part of the manifest's file name, so it is checked before any path is built
    // from it.
    if (!system::is_safe_name(name)) {
        return fail(fmt::format("ERROR: Invalid package name '{}'", name));
    }
    // The run's record is opened before anything is deleted; if that fails, the package is left
    // untouched.
    if (auto begun = begin_record(context); !begun) return begun;
    const std::string manifest_file =
        system::manifest_file(context.root.at(system::kManifestFolder), name);
    PackageChange change{config::HookOperation::remove, name, {}};
    if (exists(manifest_file)) {
        auto deleted = delete_listed_paths(manifest_file, name, context);
        if (!deleted) return std::unexpected(deleted.error());
        change.paths = std::move(*deleted);
    } else {
        // Not an error: the rows are still removed. This also lets a run that deleted the manifest
        // but failed on the database be finished by a second one, though the hooks then see no
        // paths.
        fmt::print("WARN: No manifest found for {}\n", name);
    }
    // Read before the rows are forgotten, since the version is still needed for the log and the
    // record.
    auto row = store::find_installed(local_db, name);
    if (!row) return fail_over(row.error(), "ERROR: Unable to remove package in local.db");
    const auto pending =
        *row ? post_hooks_matched(context, change) : std::vector<store::PendingHook>{};
    if (auto forgotten = store::forget_package(local_db, name, pending); !forgotten) {
        return fail_over(forgotten.error(), "ERROR: Unable to remove package in local.db");
    }
    // Without a row there was no tracked package, so nothing is logged or recorded, though files
    // listed in a manifest are gone by now.
    if (!*row) return {};
    record(context, fmt::format("removed {} ({})", name, (*row)->version));
    store::TransactionPackage step;
    step.action = replaced_by.empty() ? "removed" : "replaced";
    step.name = name;
    step.old_version = (*row)->version;
    step.other = replaced_by;
    return record_step(context, step);
}

}  // namespace vesk::commands
