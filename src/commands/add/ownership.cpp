/*
 * Keeps the record of which package owns which path in step with what an install places and
 * removes. prepare_ownership settles the reason for each package of the install list, and
 * previous_paths collects what the installed version had placed. warn_conflicts reports files
 * taken over from other packages, and drop_unlisted_paths removes the old paths the new version no
 * longer has. The previous paths must be collected while the database and manifest still describe
 * the old version. Database errors end a step, while trouble with a single path is printed and the
 * rest go on.
 */
#include "commands/add/ownership.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <unordered_set>

#include "commands/add/resolve.hpp"
#include "commands/shared_paths.hpp"
#include "config/repositories.hpp"
#include "store/local_db.hpp"
#include "store/ownership.hpp"
#include "store/placed_files.hpp"
#include "system/beneath.hpp"
#include "system/manifest.hpp"
#include "system/paths.hpp"
#include "system/placed_files.hpp"

namespace vesk::add {
namespace {

Error owners_error(Error inner) {
    return wrap(std::move(inner), "ERROR: Unable to read package owners");
}

// A failed count reads as not installed, so previous_paths then gives an empty list and not an
// error.
bool is_installed(sqlite3* local_db, std::string_view name) {
    auto count = store::count_installed(local_db, name);
    return count && *count > 0;
}

// The lines of the package's manifest file now; none when it is missing or unreadable.
std::vector<std::string> manifest_lines(const system::Root& root, const std::string& name) {
    auto read =
        system::read_manifest(system::manifest_file(root.at(system::kManifestFolder), name));
    if (!read || !*read) return {};
    return std::move(**read);
}

// lstat does not follow links, so a symlink to a folder counts as no folder. The line is appended
// as it stands and has to bring its own leading "/".
bool is_folder_in(const std::string& data_folder, const std::string& line) {
    struct stat st;
    return lstat((data_folder + line).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The first rule that fits wins: a named package under the Explicit rule, then the recorded
// reason, then explicit for one that is installed without a reason or named, and dependency for
// the rest. A package recorded as a dependency and named under another rule thus stays a
// dependency, but becomes explicit under NamedReason::Explicit.
std::string reason_for(bool named, NamedReason rule, bool installed,
                       const std::optional<std::string>& recorded) {
    if (named && rule == NamedReason::Explicit) return std::string(store::kExplicit);
    if (recorded) return *recorded;
    if (installed || named) return std::string(store::kExplicit);
    return std::string(store::kDependency);
}

Result<std::unordered_map<std::string, std::string>> prepare_ownership(
    const commands::Context& context, const std::vector<store::PackageRecord>& install_list,
    const std::vector<std::string>& requests, NamedReason rule) {
    sqlite3* local_db = context.local_db;
    // Has to come before package_states, so that packages it takes into the database are seen
    // there as installed.
    if (auto taken = store::take_in_untracked(local_db, context.cache_db,
                                              config::configured_names(context.root),
                                              context.root.at(system::kManifestFolder));
        !taken) {
        return fail_over(taken.error(), "ERROR: Unable to record installed packages in local.db");
    }
    std::unordered_set<std::string> named;
    for (const auto& request : requests) named.insert(split_request(request).name);
    std::vector<std::string> names;
    for (const auto& entry : install_list) names.push_back(entry.name);
    auto states = store::package_states(local_db, names);
    if (!states) return fail_over(states.error(), "ERROR: Unable to read package reasons");
    std::unordered_map<std::string, std::string> reasons;
    // The states come back in the order of `names`, so one index serves both.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const store::PackageState& state = (*states)[i];
        reasons[names[i]] =
            reason_for(named.contains(names[i]), rule, state.installed, state.reason);
    }
    return reasons;
}

Result<std::vector<std::string>> previous_paths(const commands::Context& context,
                                                const std::string& name) {
    if (!is_installed(context.local_db, name)) return std::vector<std::string>{};
    auto recorded = store::recorded_paths(context.local_db, name);
    if (!recorded) return std::unexpected(owners_error(recorded.error()));
    std::vector<std::string> paths = std::move(*recorded);
    // The manifest is read on top of the database, so a path known to only one of them is still
    // found. Paths in both appear twice here; unlisted_paths drops the repeats.
    for (auto& line : manifest_lines(context.root, name)) paths.push_back(std::move(line));
    return paths;
}

Result<void> warn_conflicts(sqlite3* local_db, const std::string& name,
                            const std::string& data_folder, const std::vector<std::string>& lines) {
    auto owners = store::other_owners(local_db, lines, name);
    if (!owners) return std::unexpected(owners_error(owners.error()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& owner = (*owners)[i];
        // Folders may be shared by several packages, so only other entries count as replacing
        // something.
        if (!owner || is_folder_in(data_folder, lines[i])) continue;
        fmt::print("WARN: '{}' of '{}' replaces the file of '{}'\n", lines[i], name, *owner);
    }
    return {};
}

namespace {

// The previous paths that the new `lines` no longer name, neither as written nor where they
// really are (a "/bin/x" of before is the "/usr/bin/x" placed now when "/bin" links to
// "usr/bin"), deepest first.
Result<std::vector<std::string>> unlisted_paths(const system::Root& root,
                                                const std::vector<std::string>& previous,
                                                const std::vector<std::string>& lines) {
    // Starts with the new lines and then takes in each previous path, which filters listed paths
    // and repeats in one go. The views point into `lines` and `previous`, which outlive the set.
    std::unordered_set<std::string_view> seen(lines.begin(), lines.end());
    std::vector<std::string> unlisted;
    for (const auto& path : previous) {
        if (seen.insert(path).second) unlisted.push_back(path);
    }
    auto real = system::real_paths(root, unlisted);
    if (!real) return std::unexpected(real.error());
    std::vector<std::string> dropped;
    for (std::size_t i = 0; i < unlisted.size(); ++i) {
        // An unlisted path is in `seen` itself, so one that is its own real path must be let
        // through by the first test. With "/bin" linking to "usr/bin", an old "/bin/x" has the
        // real path "/usr/bin/x" and is left out if the new version lists that, which protects the
        // file just placed. It is also left out if the old version listed both spellings, as
        // "/usr/bin/x" then stands for the two.
        if ((*real)[i] == unlisted[i] || !seen.contains((*real)[i])) {
            dropped.push_back(std::move(unlisted[i]));
        }
    }
    // Longer paths first means a folder's content is handled before the folder.
    system::sort_longest_first(dropped);
    return dropped;
}

}  // namespace

Result<void> drop_unlisted_paths(const commands::Context& context, const std::string& name,
                                 const std::vector<std::string>& previous,
                                 const std::vector<std::string>& lines) {
    // Nothing was installed before, so the database and the file system need not be asked.
    if (previous.empty()) return {};
    auto dropped = unlisted_paths(context.root, previous, lines);
    if (!dropped) return std::unexpected(owners_error(dropped.error()));
    if (dropped->empty()) return {};
    // The answers are in the order of `dropped`; a path that another package owns is left in place
    // by the loop below.
    auto owners = commands::other_owners_anywhere(context, *dropped, name);
    if (!owners) return std::unexpected(owners_error(owners.error()));
    // Every fact of the version being replaced, read only when paths are dropped: which of
    // them were placed as folders, and so which links must stay, follows from all their kinds.
    auto recorded = store::recorded_placed_files(context.local_db, name);
    if (!recorded) return std::unexpected(owners_error(recorded.error()));
    const auto configuration =
        system::configuration_files(*recorded, context.settings.protected_paths);
    // Worked out from all previous paths, not just the dropped ones, because the kinds of the
    // others matter too.
    const auto folders = system::placed_folders(previous, *recorded);
    for (std::size_t i = 0; i < dropped->size(); ++i) {
        const std::string& path = (*dropped)[i];
        if ((*owners)[i]) continue;
        // Edited configuration is looked at before any deletion. If saving fails, the file stays
        // where it is, so the user's changes are not lost; if it was saved, nothing is left to
        // delete at this path and only the parent is noted.
        if (auto saved = system::save_if_edited(context.root, configuration, path); !saved) {
            fmt::print("WARN: Unable to remove {}: {}\n", path, saved.error().message);
            continue;
        } else if (*saved) {
            fmt::print("WARN: {} was modified; saved as {}\n", path, **saved);
            system::note_touched_parent(context.touched, path);
            continue;
        }
        // The last argument tells whether the old version placed this path as a folder. The parent
        // is noted only when something was really deleted.
        auto deleted = system::delete_beneath(context.root, path, folders.contains(path));
        if (!deleted) {
            fmt::print("WARN: Unable to remove {}: {}\n", path, deleted.error().message);
        } else if (*deleted) {
            system::note_touched_parent(context.touched, path);
        }
    }
    return {};
}

std::vector<std::string> registered_paths(const system::Root& root, const std::string& name,
                                          std::optional<std::vector<std::string>> placed) {
    // A given list wins even when it is empty; the manifest is read only when no list was passed
    // at all.
    if (placed) return std::move(*placed);
    return manifest_lines(root, name);
}

}  // namespace vesk::add
