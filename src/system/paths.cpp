#include "system/paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vesk::system {

std::string Root::at(std::string_view inside) const {
    // Built in one buffer: g++ 12 at -O2 misreads the inlined `dir + std::string(inside)` as
    // an overlapping copy (-Wrestrict).
    std::string path;
    path.reserve(dir.size() + inside.size());
    path.append(dir).append(inside);
    return path;
}

std::string extracted_folder_of(uid_t uid) {
    if (uid == 0) return std::string(kExtractedFolder);
    return fmt::format("/tmp/vesk-{}/extracted", uid);
}

Result<Root> make_root(const std::optional<std::string>& option) {
    if (!option) return Root{};
    const auto unusable = [&](int code) {
        return fail_over(os_error(code),
                         fmt::format("ERROR: Unable to use {} as the root", *option));
    };
    // Resolved once, so that every path below it is a plain prefix, and so that a root
    // reached through links is recognised as "/" when it is the host's.
    char resolved[PATH_MAX];
    if (realpath(option->c_str(), resolved) == nullptr) return unusable(errno);
    struct stat st;
    if (stat(resolved, &st) != 0) return unusable(errno);
    if (!S_ISDIR(st.st_mode)) return unusable(ENOTDIR);
    const std::string dir(resolved);
    if (dir == "/") return Root{};
    return Root{dir};
}

}  // namespace vesk::system
