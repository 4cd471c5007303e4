#include "system/beneath.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "base/fs.hpp"
#include "system/manifest.hpp"

namespace vesk::system {
namespace {

// RESOLVE_IN_ROOT reads the root as a chroot does; RESOLVE_BENEATH refuses whatever would
// lead out of it as the host resolves it (an absolute symlink, ".." above the top).
int open_below(int top, const std::string& relative, std::uint64_t scope) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = scope | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how));
}

// `inside` without its leading slashes, "." for the top.
std::string relative_to_top(std::string_view inside) {
    while (inside.starts_with('/')) inside.remove_prefix(1);
    return inside.empty() ? std::string(".") : std::string(inside);
}

Result<Parent> open_parent_in(const system::Root& root, std::string_view inside,
                              std::uint64_t scope) {
    Parent parent;
    const std::size_t slash = inside.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? inside : inside.substr(slash + 1);
    if (name == "." || name == "..") return parent;
    parent.name = std::string(name);
    // Relative to the root's folder, which the kernel then never lets the resolution leave.
    const std::string relative = relative_to_top(
        slash == std::string_view::npos ? std::string_view() : inside.substr(0, slash));
    UniqueFd top(open(root.top().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::unexpected(os_error(errno));
    UniqueFd folder(open_below(top.get(), relative, scope));
    if (!folder) {
        if (errno == EXDEV) {
            parent.reach = Reach::Outside;
            return parent;
        }
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return parent;
        return std::unexpected(os_error(errno));
    }
    parent.reach = Reach::Found;
    parent.folder = std::move(folder);
    return parent;
}

std::string joined(std::string_view folder, std::string_view name) {
    return folder == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", folder, name);
}

// The path inside `root` of the folder open at `fd`, as the kernel names it; nullopt when
// that name is not below the root's folder.
Result<std::optional<std::string>> inside_path_of(const system::Root& root, int fd) {
    std::string host(PATH_MAX, '\0');
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = readlink(link.c_str(), host.data(), host.size());
    // Without /proc (a bare chroot) the name is unknown: the path is then taken as written.
    if (n < 0 && errno == ENOENT) return std::nullopt;
    if (n < 0) return std::unexpected(os_error(errno));
    host.resize(static_cast<std::size_t>(n));
    if (root.is_host()) return std::optional(host);
    if (host == root.dir) return std::optional(std::string("/"));
    if (!host.starts_with(root.dir + "/")) return std::nullopt;
    return std::optional(host.substr(root.dir.size()));
}

// The path inside the root of the folder `inside` leads to; nullopt when it leads to none.
Result<std::optional<std::string>> resolve_folder(const system::Root& root,
                                                  std::string_view inside) {
    UniqueFd top(open(root.top().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::unexpected(os_error(errno));
    UniqueFd folder(open_below(top.get(), relative_to_top(inside), RESOLVE_IN_ROOT));
    if (!folder) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) {
            return std::nullopt;
        }
        return std::unexpected(os_error(errno));
    }
    return inside_path_of(root, folder.get());
}

// Whether anything is at `path` on the host now, without following a final symlink.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<Parent> open_parent(const system::Root& root, std::string_view inside) {
    return open_parent_in(root, inside, RESOLVE_IN_ROOT);
}

Result<bool> leads_outside(const system::Root& root, std::string_view inside) {
    if (root.is_host()) return false;
    // The folder itself as the parent of a name below it.
    auto parent = open_parent_in(root, std::string(inside) + "/entry", RESOLVE_BENEATH);
    if (!parent) return std::unexpected(parent.error());
    return parent->reach == Reach::Outside;
}

Result<FolderAt> folder_at(const system::Root& root, std::string_view inside) {
    FolderAt at;
    auto parent = open_parent(root, inside);
    if (!parent) return std::unexpected(parent.error());
    if (parent->reach != Reach::Found) return at;
    struct stat st;
    const char* name = parent->name.empty() ? "." : parent->name.c_str();
    if (fstatat(parent->folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return at;
    if (S_ISDIR(st.st_mode)) {
        at.standing = Standing::folder;
        return at;
    }
    if (!S_ISLNK(st.st_mode)) return at;
    auto target = resolve_folder(root, inside);
    if (!target) return std::unexpected(target.error());
    if (!*target) return at;
    at.standing = Standing::linked;
    at.target = std::move(**target);
    return at;
}

Result<std::optional<std::string>> real_path(const system::Root& root, std::string_view inside) {
    const std::size_t slash = inside.rfind('/');
    if (slash == std::string_view::npos) return std::optional(std::string(inside));
    const std::string_view name = inside.substr(slash + 1);
    auto folder = resolve_folder(root, inside.substr(0, slash));
    if (!folder || !*folder || name.empty()) return folder;
    return std::optional(joined(**folder, name));
}

Result<std::vector<std::string>> real_paths(const system::Root& root,
                                            const std::vector<std::string>& paths) {
    std::unordered_map<std::string, std::optional<std::string>> folders;
    std::vector<std::string> real;
    real.reserve(paths.size());
    for (const auto& path : paths) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size()) {
            real.push_back(path);
            continue;
        }
        const std::string folder = path.substr(0, slash);
        auto known = folders.find(folder);
        if (known == folders.end()) {
            auto resolved = resolve_folder(root, folder);
            if (!resolved) return std::unexpected(resolved.error());
            known = folders.emplace(folder, std::move(*resolved)).first;
        }
        if (!known->second) {
            real.push_back(path);
        } else {
            real.push_back(joined(*known->second, std::string_view(path).substr(slash + 1)));
        }
    }
    return real;
}

Result<bool> delete_beneath(const system::Root& root, const std::string& inside,
                            bool placed_folder) {
    if (root.is_host()) {
        if (placed_folder && is_symlink(inside)) return false;
        const bool was = present(inside);
        if (auto deleted = system::delete_placed_path(inside); !deleted) {
            return std::unexpected(deleted.error());
        }
        return was && !present(inside);
    }
    auto parent = open_parent(root, inside);
    if (!parent) return std::unexpected(parent.error());
    // Resolved as in a chroot, a path cannot lead out; the kernel still says so if a rename
    // moved a folder out from under the resolution.
    if (parent->reach == Reach::Outside) {
        fmt::print(stderr, "WARN: {} leads outside the root; left alone\n", inside);
        return false;
    }
    if (parent->reach == Reach::Missing || parent->name.empty()) return false;
    const int at = parent->folder.get();
    const char* name = parent->name.c_str();
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode) && placed_folder) return false;
    // A symlink goes whatever it points at: its target is never touched.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (unlinkat(at, name, 0) != 0) return std::unexpected(os_error(errno));
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        if (unlinkat(at, name, AT_REMOVEDIR) == 0) return true;
        if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    return false;
}

Result<void> check_root_folders(const system::Root& root) {
    for (const std::string_view folder :
         {std::string_view("/tmp"), kLocalDbFolder, kCacheDbFolder, kManifestFolder}) {
        auto outside = leads_outside(root, folder);
        if (!outside) return std::unexpected(outside.error());
        if (*outside) {
            return fail_over(Error{fmt::format("{} leads outside the root", folder), {}},
                             fmt::format("ERROR: Unable to use {} as the root", root.dir));
        }
    }
    return {};
}

}  // namespace vesk::system
