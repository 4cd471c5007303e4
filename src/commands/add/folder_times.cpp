#include "commands/add/folder_times.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace vesk::add {
namespace {

bool is_real_folder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the copy descends into an existing folder there. Another root is only looked at
// through real folders, so the answer never comes from outside it.
bool exists_as_folder(const system::Root& root, const std::string& inside) {
    return root.is_host() ? is_folder(inside) : is_real_folder(root.at(inside));
}

struct Pending {
    std::string folder;  // in the data tree
    std::string inside;  // its counterpart, as the managed system sees it
    bool exists;         // whether that counterpart is an existing folder
};

}  // namespace

void note_changed_folders(const std::string& data_folder, const system::Root& root,
                          system::Touched* touched) {
    if (touched == nullptr) return;
    std::vector<Pending> pending{{data_folder, "/", true}};
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        auto names = list_folder(at.folder);
        if (!names) continue;
        bool changed = !at.exists && !names->empty();
        for (const auto& name : *names) {
            const std::string child = at.folder + "/" + name;
            const std::string inside = at.inside == "/" ? "/" + name : at.inside + "/" + name;
            if (!is_real_folder(child)) {
                changed = true;
                continue;
            }
            const bool exists = at.exists && exists_as_folder(root, inside);
            if (!exists) changed = true;
            pending.push_back({child, inside, exists});
        }
        if (changed) system::note_touched(touched, at.inside);
    }
}

}  // namespace vesk::add
