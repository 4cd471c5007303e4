/*
 * Collects the members of a package source folder as a sorted list. stat_member describes one path
 * without following symbolic links, stat_plain_file narrows it to regular files, and add_tree
 * walks the data folder with both its names and its stack relative to the source.
 * list_package_tree calls them for the fixed members first, appends to one vector in whatever
 * order they are found, and sorts at the end.
 */
#include "repo/tree.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fs.hpp"

namespace vesk::repo {
namespace {

// The error number is a parameter because some callers report one that no failed call has set,
// such as ENOENT or ENAMETOOLONG.
std::unexpected<Error> read_failure(const std::string& path, int errnum) {
    return fail(fmt::format("cannot read {}: {}", path, std::strerror(errnum)));
}

// The member at `archive_path`, or nullopt when it does not exist.
Result<std::optional<TreeEntry>> stat_member(const std::string& source,
                                             const std::string& archive_path) {
    TreeEntry entry{archive_path, fmt::format("{}/{}", source, archive_path), {}, {}};
    if (::lstat(entry.source_path.c_str(), &entry.status) != 0) {
        // A missing member is an answer, not a failure: each caller decides whether it may be
        // absent. Other errors, such as EACCES, fail the listing.
        if (errno == ENOENT) return std::nullopt;
        return read_failure(entry.source_path, errno);
    }
    const mode_t type = entry.status.st_mode & S_IFMT;
    if (type == S_IFLNK) {
        std::string target(4096, '\0');
        const ssize_t n = ::readlink(entry.source_path.c_str(), target.data(), target.size());
        if (n < 0) return read_failure(entry.source_path, errno);
        // readlink cuts a long target off without an error, so a completely filled buffer may hold
        // a shortened one. The longest target accepted is therefore 4095 bytes.
        if (static_cast<std::size_t>(n) == target.size()) {
            return read_failure(entry.source_path, ENAMETOOLONG);
        }
        target.resize(static_cast<std::size_t>(n));
        entry.link_target = std::move(target);
    } else if (type != S_IFREG && type != S_IFDIR) {
        return fail(fmt::format("{}: not a file, folder or symbolic link, so it cannot be packed",
                                entry.source_path));
    }
    return entry;
}

// A fixed member that must be a plain file when present: the package tools read it directly.
Result<std::optional<TreeEntry>> stat_plain_file(const std::string& source,
                                                 const std::string& archive_path) {
    auto entry = stat_member(source, archive_path);
    // Errors and absent members fall through to the return unchanged. A symbolic link is refused
    // even when it points to a regular file, since the status comes from lstat.
    if (entry && *entry && !S_ISREG((*entry)->status.st_mode)) {
        return fail(fmt::format("{}: must be a regular file", (*entry)->source_path));
    }
    return entry;
}

// Appends the tree under the folder `root` (listed already), folders before their contents;
// an explicit stack keeps deep trees off the call stack.
Result<void> add_tree(const std::string& source, const std::string& root,
                      std::vector<TreeEntry>& entries) {
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        const std::string path = fmt::format("{}/{}", source, folder);
        auto names = list_folder(path);
        if (!names) {
            return fail(fmt::format("cannot read {}: {}", path, names.error().message));
        }
        for (const auto& name : *names) {
            auto entry = stat_member(source, fmt::format("{}/{}", folder, name));
            if (!entry) return std::unexpected(std::move(entry.error()));
            // Gone since the folder was read: it was never part of the tree.
            if (!*entry) continue;
            // The path is copied onto the stack before the entry is moved away below. A symbolic
            // link to a folder is not S_ISDIR here, so it is listed but not entered, and links
            // cannot lead the walk in a circle.
            if (S_ISDIR((*entry)->status.st_mode)) folders.push_back((*entry)->archive_path);
            entries.push_back(std::move(**entry));
        }
    }
    return {};
}

}  // namespace

Result<std::vector<TreeEntry>> list_package_tree(const std::string& source) {
    std::vector<TreeEntry> entries;
    auto metadata = stat_plain_file(source, "metadata.json");
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // The one member that has to exist; hooks and data may both be absent.
    if (!*metadata) return read_failure(fmt::format("{}/metadata.json", source), ENOENT);
    entries.push_back(std::move(**metadata));

    auto hooks = stat_member(source, "hooks");
    if (!hooks) return std::unexpected(std::move(hooks.error()));
    if (*hooks) {
        if (!S_ISDIR((*hooks)->status.st_mode)) {
            return fail(fmt::format("{}: must be a folder", (*hooks)->source_path));
        }
        entries.push_back(std::move(**hooks));
        // Only these two scripts are ever run; anything else there would only be unpacked.
        for (const char* script : {"hooks/pre_install.sh", "hooks/post_install.sh"}) {
            auto hook = stat_plain_file(source, script);
            if (!hook) return std::unexpected(std::move(hook.error()));
            if (*hook) entries.push_back(std::move(**hook));
        }
    }

    auto data = stat_member(source, "data");
    if (!data) return std::unexpected(std::move(data.error()));
    if (*data) {
        if (!S_ISDIR((*data)->status.st_mode)) {
            return fail(fmt::format("{}: must be a folder", (*data)->source_path));
        }
        entries.push_back(std::move(**data));
        if (auto added = add_tree(source, "data", entries); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }

    // "data" sorts before "data/a" because a prefix is the smaller string. What a folder holds
    // need not follow it directly: "data/a-b" comes between "data/a" and "data/a/x", as '-' is
    // lower than '/'. metadata.json, added first, ends up last.
    std::ranges::sort(entries, {}, &TreeEntry::archive_path);
    return entries;
}

}  // namespace vesk::repo
