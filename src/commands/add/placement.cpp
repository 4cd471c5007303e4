#include "commands/add/placement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fs.hpp"
#include "base/handles.hpp"
#include "base/process.hpp"
#include "commands/add/folder_times.hpp"
#include "system/paths.hpp"

namespace vesk::add {
namespace {

Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> copy_attributes(const std::string& from, const std::string& to) {
    struct stat st;
    if (stat(from.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (lchown(to.c_str(), st.st_uid, st.st_gid) != 0 ||
        chmod(to.c_str(), st.st_mode & 07777) != 0) {
        return std::unexpected(os_error(errno));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

bool is_real_folder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> write_manifest(const system::Root& root, const std::string& name,
                            const std::vector<std::string>& lines, system::Touched* touched) {
    const std::string folder = root.at(system::kManifestFolder);
    system::note_missing_folders(touched, root, system::kManifestFolder);
    system::note_touched(touched, system::kManifestFolder);
    system::note_touched(touched, fmt::format("{}/{}.list", system::kManifestFolder, name));
    if (auto made = create_folders(folder); !made) {
        return fail_over(made.error(), "ERROR: Unable to create manifest folder");
    }
    const std::string path = fmt::format("{}/{}.list", folder, name);
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(os_error(errno));
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return write_all(fd.get(), text);
}

Result<void> keep_existing_folder_attributes(const std::string& data_folder,
                                             const system::Root& root) {
    // In another root only real folders count: a symlink there may lead out of it, and the
    // copy never merges a folder onto a symlink anyway. The walk starts at the resolved root,
    // so every counterpart it reaches lies below it.
    const auto exists_as_folder = [&](const std::string& path) {
        return root.is_host() ? is_folder(path) : is_real_folder(path);
    };
    // Pairs of (folder in the data tree, its counterpart on the system); only folders whose
    // counterpart exists are descended into, since a new folder has no existing children.
    std::vector<std::pair<std::string, std::string>> pending{{data_folder, root.top()}};
    while (!pending.empty()) {
        auto [folder, counterpart] = std::move(pending.back());
        pending.pop_back();
        if (auto copied = copy_attributes(counterpart, folder); !copied) return copied;
        auto names = list_folder(folder);
        if (!names) return std::unexpected(names.error());
        for (const auto& name : *names) {
            const std::string child = folder + "/" + name;
            const std::string target =
                counterpart.ends_with('/') ? counterpart + name : counterpart + "/" + name;
            if (is_real_folder(child) && exists_as_folder(target)) {
                pending.emplace_back(child, target);
            }
        }
    }
    return {};
}

Result<void> copy_package_files(const std::string& data_folder, std::string_view name,
                                const system::Root& root, system::Touched* touched, int run_lock) {
    if (auto kept = keep_existing_folder_attributes(data_folder, root); !kept) {
        return fail_over(kept.error(), fmt::format("ERROR: Failed to copy files for {}", name));
    }
    note_changed_folders(data_folder, root, touched);
    // Searched once per run: looking along PATH costs a failed exec per folder, per package.
    static const Result<std::string> cp = find_program("cp", std::getenv("PATH"));
    if (!cp) return fail_over(cp.error(), "ERROR: Unable copy files. Are you root ?");
    // cp holds the run lock with vesk: no other run changes the system while it copies.
    auto exit = run_program_at(
        *cp, {"cp", "-a", "--remove-destination", data_folder + "/.", root.top()}, run_lock);
    if (!exit && was_interrupted()) return std::unexpected(exit.error());
    if (!exit) return fail_over(exit.error(), "ERROR: Unable copy files. Are you root ?");
    if (!exit->succeeded()) return fail(fmt::format("ERROR: Failed to copy files for {}", name));
    return {};
}

Result<void> register_package(sqlite3* local_db, std::string_view name, std::string_view version,
                              const store::Ownership& ownership) {
    if (auto inserted = store::register_with_ownership(local_db, name, version, ownership);
        !inserted) {
        return fail_over(
            wrap(inserted.error(), fmt::format("ERROR: Failed to register package {} into "
                                               "database",
                                               name)),
            fmt::format("ERROR: Unable to register installation of {} into database", name));
    }
    return {};
}

}  // namespace vesk::add
