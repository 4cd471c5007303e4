#include "system/beneath.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "system/manifest.hpp"

namespace vesk::system {
namespace {

int open_below(int top, const std::string& relative) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how));
}

// Whether anything is at `path` on the host now, without following a final symlink.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<Parent> open_parent(const system::Root& root, std::string_view inside) {
    Parent parent;
    const std::size_t slash = inside.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? inside : inside.substr(slash + 1);
    if (name == "." || name == "..") return parent;
    parent.name = std::string(name);
    std::string_view folder_part =
        slash == std::string_view::npos ? std::string_view() : inside.substr(0, slash);
    while (folder_part.starts_with('/')) folder_part.remove_prefix(1);
    // Relative to the root's folder, which the kernel then never lets the resolution leave.
    const std::string relative = folder_part.empty() ? std::string(".") : std::string(folder_part);
    UniqueFd top(open(root.top().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::unexpected(os_error(errno));
    UniqueFd folder(open_below(top.get(), relative));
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

Result<bool> leads_outside(const system::Root& root, std::string_view inside) {
    if (root.is_host()) return false;
    // The folder itself as the parent of a name below it.
    auto parent = open_parent(root, std::string(inside) + "/entry");
    if (!parent) return std::unexpected(parent.error());
    return parent->reach == Reach::Outside;
}

Result<bool> delete_beneath(const system::Root& root, const std::string& inside) {
    if (root.is_host()) {
        const bool was = present(inside);
        if (auto deleted = system::delete_placed_path(inside); !deleted) {
            return std::unexpected(deleted.error());
        }
        return was && !present(inside);
    }
    auto parent = open_parent(root, inside);
    if (!parent) return std::unexpected(parent.error());
    if (parent->reach == Reach::Outside) {
        fmt::print(stderr, "WARN: {} leads outside the root; left alone\n", inside);
        return false;
    }
    if (parent->reach == Reach::Missing || parent->name.empty()) return false;
    const int at = parent->folder.get();
    const char* name = parent->name.c_str();
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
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
