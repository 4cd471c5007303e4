#include "commands/add/files.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/handles.hpp"
#include "base/utf8.hpp"

namespace vesk::add {
namespace {

using Dir = std::unique_ptr<DIR, Closer<closedir>>;

// O_NOFOLLOW: a symlink is listed where it is and never walked, so the list never names
// anything outside the data folder, even if a link is swapped in during the walk.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder being read, and the length of the relative path up to and including it.
struct Level {
    Dir dir;
    std::size_t prefix_length;
};

// A folder's stream, or nullptr when what is there is not a folder (or a symlink).
Result<Dir> open_folder(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, kOpenFolder);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return Dir{};
        return std::unexpected(os_error(errno));
    }
    Dir dir(::fdopendir(fd));
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    return dir;
}

bool may_be_folder(const dirent& entry) {
    return entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN;
}

}  // namespace

Result<std::vector<std::string>> list_package_files(const std::string& data_folder) {
    std::vector<std::string> lines;
    auto root = open_folder(AT_FDCWD, data_folder.c_str());
    if (!root) return std::unexpected(std::move(root.error()));
    if (!*root) return lines;

    // An explicit stack instead of recursion, so that a deep tree cannot exhaust the call
    // stack; each level holds one open folder.
    std::string path;
    std::vector<Level> stack;
    stack.push_back({std::move(*root), 0});
    while (!stack.empty()) {
        Level& level = stack.back();
        errno = 0;
        const dirent* entry = ::readdir(level.dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(os_error(errno));
            stack.pop_back();
            continue;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        path.resize(level.prefix_length);
        path += '/';
        path += entry->d_name;
        lines.push_back(to_lossy(path));
        if (!may_be_folder(*entry)) continue;

        auto child = open_folder(::dirfd(level.dir.get()), entry->d_name);
        if (!child) return std::unexpected(std::move(child.error()));
        if (*child) stack.push_back({std::move(*child), path.size()});
    }
    return lines;
}

}  // namespace vesk::add
