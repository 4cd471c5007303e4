#include "commands/add/linked_folders.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "system/beneath.hpp"

namespace vesk::add {
namespace {

bool is_real_folder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_within(std::string_view path, std::string_view folder) {
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/') ||
           folder == "/";
}

// A folder of the data tree standing at a link of the root, and where the link leads, both as
// paths inside the root.
struct Linked {
    std::string at;
    std::string target;
};

// The first such folder found, descending only below folders the root really has: nothing
// below a missing folder can stand at a link.
Result<std::optional<Linked>> find_linked(const std::string& data_folder,
                                          const system::Root& root) {
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        auto names = list_folder(data_folder + folder);
        if (!names) return std::unexpected(names.error());
        for (const auto& name : *names) {
            const std::string inside = folder + "/" + name;
            if (!is_real_folder(data_folder + inside)) continue;
            auto at = system::folder_at(root, inside);
            if (!at) return std::unexpected(at.error());
            if (at->standing == system::Standing::folder) pending.push_back(inside);
            // A link to a folder that holds it, or to one it holds, cannot be merged into.
            if (at->standing != system::Standing::linked || is_within(at->target, inside) ||
                is_within(inside, at->target)) {
                continue;
            }
            return std::optional(Linked{inside, std::move(at->target)});
        }
    }
    return std::nullopt;
}

// Makes the folder `inside` of the data tree, never through a symlink of the package: an
// entry of another kind on the way is an error, as it would be for the copy.
Result<void> make_real_folders(const std::string& data_folder, std::string_view inside) {
    std::string path = data_folder;
    std::size_t start = 1;
    while (start <= inside.size()) {
        const std::size_t end = std::min(inside.find('/', start), inside.size());
        path += '/';
        path += inside.substr(start, end - start);
        start = end + 1;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
        } else if (mkdir(path.c_str(), 0755) != 0) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

// Moves what the data tree holds at `from` into `to` (paths inside the root), then removes
// `from`.
Result<void> merge_folder(const std::string& data_folder, const std::string& from,
                          const std::string& to) {
    if (auto made = make_real_folders(data_folder, to); !made) return made;
    std::vector<std::pair<std::string, std::string>> pending{
        {data_folder + from, data_folder + to}};
    while (!pending.empty()) {
        const auto [source, destination] = std::move(pending.back());
        pending.pop_back();
        auto names = list_folder(source);
        if (!names) return std::unexpected(names.error());
        for (const auto& name : *names) {
            const std::string moving = source + "/" + name;
            const std::string there = destination + "/" + name;
            struct stat st;
            if (lstat(there.c_str(), &st) != 0) {
                if (rename(moving.c_str(), there.c_str()) != 0) {
                    return std::unexpected(os_error(errno));
                }
            } else if (S_ISDIR(st.st_mode) && is_real_folder(moving)) {
                pending.emplace_back(moving, there);
            }
        }
    }
    return remove_tree(data_folder + from);
}

}  // namespace

Result<bool> fold_linked_folders(const std::string& data_folder, const system::Root& root) {
    // Found anew after each move: the moved folders may themselves stand at links.
    bool moved = false;
    for (;;) {
        auto linked = find_linked(data_folder, root);
        if (!linked) return std::unexpected(linked.error());
        if (!*linked) return moved;
        if (auto merged = merge_folder(data_folder, (*linked)->at, (*linked)->target); !merged) {
            return std::unexpected(merged.error());
        }
        moved = true;
    }
}

}  // namespace vesk::add
