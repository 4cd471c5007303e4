#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "base/handles.hpp"

namespace vesk {
namespace {

using Dir = std::unique_ptr<DIR, Closer<closedir>>;

std::unexpected<Error> os_fail(int errnum) { return std::unexpected(os_error(errnum)); }

// Why a folder or file with this status must not be trusted; empty when it may be.
std::string distrust_reason(const struct stat& st, bool folder) {
    const uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me) return fmt::format("owned by uid {}", st.st_uid);
    const bool shared_sticky = folder && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared_sticky) {
        return "writable by group or others";
    }
    return {};
}

std::unexpected<Error> refuse(std::string_view path, std::string_view reason) {
    return fail(fmt::format("ERROR: Refusing to use {}: {}", path, reason));
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// Opens `name` below `parent` as a folder. A symlink is followed only when its owner is
// trusted. Returns -1 with errno set when the entry is missing or not a folder.
Result<UniqueFd> open_component(int parent, const std::string& name, const std::string& shown) {
    int fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat link;
        if (fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            if (link.st_uid != 0 && link.st_uid != geteuid()) {
                return refuse(shown, fmt::format("symlink owned by uid {}", link.st_uid));
            }
            fd = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } else {
            errno = ENOTDIR;
        }
    }
    return UniqueFd(fd);
}

}  // namespace

namespace {

// What a walk does where it finds no folder (errno tells why): the folder to go on with, or
// nullopt to end the walk there.
using OnMissing = std::function<Result<std::optional<UniqueFd>>(int parent, const std::string& name,
                                                                const std::string& shown)>;

// Walks the folders of `path` (absolute) down from "/", refusing any that others could
// change. True when every folder was there.
Result<bool> walk_trusted_folders(std::string_view path, const OnMissing& missing) {
    UniqueFd current(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return os_fail(errno);
    std::string shown;
    for (const auto& name : components(path)) {
        shown += "/" + name;
        auto next = open_component(current.get(), name, shown);
        if (!next) return std::unexpected(next.error());
        if (!*next) {
            auto found = missing(current.get(), name, shown);
            if (!found) return std::unexpected(found.error());
            if (!*found) return false;
            *next = std::move(**found);
        }
        struct stat st;
        if (fstat(next->get(), &st) != 0) return os_fail(errno);
        if (auto reason = distrust_reason(st, true); !reason.empty()) return refuse(shown, reason);
        current = std::move(*next);
    }
    return true;
}

}  // namespace

Result<void> ensure_private_folder(std::string_view path, std::string_view create_message) {
    auto creation_failure = [&](int errnum) -> std::unexpected<Error> {
        if (create_message.empty()) return os_fail(errnum);
        return fail_over(os_error(errnum), std::string(create_message));
    };
    auto create = [&](int parent, const std::string& name,
                      const std::string& shown) -> Result<std::optional<UniqueFd>> {
        if (errno == ENOENT) {
            if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
                return creation_failure(errno);
            }
            auto made = open_component(parent, name, shown);
            if (!made) return std::unexpected(made.error());
            if (*made) {
                // The umask must not widen or narrow what we just made.
                fchmodat(parent, name.c_str(), 0755, 0);
                return std::optional(std::move(*made));
            }
        }
        // Not a folder: a plain file at the target itself is for the caller's open to
        // report; one on the way makes the creation fail.
        if (shown.size() == path.size() || errno != ENOTDIR) return std::nullopt;
        return creation_failure(ENOTDIR);
    };
    auto walked = walk_trusted_folders(path, create);
    if (!walked) return std::unexpected(walked.error());
    return {};
}

Result<bool> check_private_folder(std::string_view path) {
    return walk_trusted_folders(
        path, [](int, const std::string&, const std::string&) -> Result<std::optional<UniqueFd>> {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            return os_fail(errno);
        });
}

Result<void> check_private_file(std::string_view path) {
    struct stat st;
    if (lstat(std::string(path).c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return refuse(path, "a symlink");
    if (auto reason = distrust_reason(st, false); !reason.empty()) return refuse(path, reason);
    return {};
}

Result<void> create_folders(const std::string& path, mode_t mode) {
    std::string prefix = path.starts_with('/') ? "/" : "";
    for (const auto& name : components(path)) {
        prefix += name;
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return os_fail(errno);
        prefix += "/";
    }
    if (!is_folder(path)) return os_fail(ENOTDIR);
    return {};
}

namespace {

// Empties the folder open as `fd`, never following symlinks. Only the folder being read is
// open, so neither the call stack nor the descriptor count grows with the depth; the way
// back up goes through "..", checked against the device and inode seen on the way down.
Result<void> empty_folder(int fd) {
    struct Frame {
        std::string name_in_parent;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Frame> stack;
    struct stat st;
    Dir dir(fdopendir(dup(fd)));
    if (!dir || fstat(dirfd(dir.get()), &st) != 0) return os_fail(errno);
    stack.push_back({{}, st.st_dev, st.st_ino});
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return os_fail(errno);
            if (stack.size() == 1) return {};
            const std::string name = std::move(stack.back().name_in_parent);
            stack.pop_back();
            const int up = openat(dirfd(dir.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return os_fail(errno);
            Dir parent(fdopendir(up));
            if (!parent) {
                close(up);
                return os_fail(errno);
            }
            if (fstat(up, &st) != 0) return os_fail(errno);
            if (st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) {
                return fail("a folder was moved while its tree was being removed");
            }
            // A fresh stream reads the parent from the start, so no entry is missed.
            dir = std::move(parent);
            if (unlinkat(dirfd(dir.get()), name.c_str(), AT_REMOVEDIR) != 0) {
                return os_fail(errno);
            }
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (unlinkat(dirfd(dir.get()), name.c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) return os_fail(errno);
        const int child =
            openat(dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return os_fail(errno);
        Dir child_dir(fdopendir(child));
        if (!child_dir) {
            close(child);
            return os_fail(errno);
        }
        if (fstat(child, &st) != 0) return os_fail(errno);
        stack.push_back({name, st.st_dev, st.st_ino});
        dir = std::move(child_dir);
    }
}

}  // namespace

Result<void> remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return os_fail(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
        return {};
    }
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    if (auto emptied = empty_folder(fd.get()); !emptied) return emptied;
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
    return {};
}

Result<std::string> read_file(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

Result<std::vector<std::string>> list_folder(const std::string& path) {
    Dir dir(opendir(path.c_str()));
    if (!dir) return os_fail(errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return os_fail(errno);
    return names;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vesk
