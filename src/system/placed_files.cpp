/*
 * Gathers facts about files below a folder and later compares the disk with them. collect builds
 * the PlacedFile facts, hashing a file only when the WrittenFiles map has no usable digest for it.
 * observe and is_modified hold a host path against one such fact, looking at the size before
 * reading content. configuration_files selects the protected files among the facts, and
 * save_if_edited uses that map to move an edited one to a free name.
 */
#include "system/placed_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/file_digest.hpp"
#include "base/handles.hpp"
#include "system/beneath.hpp"

namespace vesk::system {
namespace {

// The mode must come from lstat: stat follows links and would never report one.
Seen seen_kind(mode_t mode) {
    if (S_ISREG(mode)) return Seen::file;
    if (S_ISLNK(mode)) return Seen::symlink;
    if (S_ISDIR(mode)) return Seen::folder;
    return Seen::other;
}

Result<std::string> link_target(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error(errno));
    // readlink adds no NUL and returns the byte count, so the buffer is cut to it: "usr/bin"
    // leaves 7 bytes.
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The digest taken when the file at `st` was written, if it still has the size it had then.
const std::string* written_digest(const WrittenFiles* written, const struct stat& st) {
    if (written == nullptr) return nullptr;
    // Device and inode identify the file whatever its path, so one renamed within its file system
    // is still found.
    const auto found = written->find({st.st_dev, st.st_ino});
    if (found == written->end() || found->second.size != static_cast<std::uint64_t>(st.st_size)) {
        return nullptr;
    }
    return &found->second.sha256;
}

// The first of "{host_path}.vesksave", "{host_path}.vesksave.1", ... that names nothing.
std::string free_save_name(const std::string& host_path) {
    std::string name = host_path + ".vesksave";
    struct stat st;
    // lstat makes a dangling symlink count as taken. With ".vesksave" and ".vesksave.1" present,
    // the result ends in ".vesksave.2".
    for (unsigned n = 1; lstat(name.c_str(), &st) == 0; ++n) {
        name = fmt::format("{}.vesksave.{}", host_path, n);
    }
    return name;
}

}  // namespace

// O_NOFOLLOW makes the open fail on a symlink, so a link put in the file's place after the
// caller's lstat gives an error and not its target's digest.
Result<std::string> sha256_of(const std::string& path) {
    // O_NONBLOCK: something put in a file's place (a FIFO) must not hang the read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    return sha256_of_fd(fd.get());
}

Result<std::vector<system::PlacedFile>> collect(const std::string& data_folder,
                                                const std::vector<std::string>& lines,
                                                const WrittenFiles* written) {
    std::vector<system::PlacedFile> facts;
    for (const auto& line : lines) {
        // Plain concatenation: each line has to bring its own leading slash.
        const std::string path = data_folder + line;
        struct stat st;
        // A line with nothing behind it is skipped, so the result can be shorter than `lines`.
        if (lstat(path.c_str(), &st) != 0) continue;
        system::PlacedFile fact{.path = line};
        if (S_ISREG(st.st_mode)) {
            if (const std::string* known = written_digest(written, st)) {
                fact.sha256 = *known;
            } else {
                auto digest = sha256_of(path);
                if (!digest) return std::unexpected(digest.error());
                fact.sha256 = std::move(*digest);
            }
            fact.size = static_cast<std::uint64_t>(st.st_size);
            // Keeps the permission, setuid, setgid and sticky bits and drops the file type:
            // 0100644 becomes 0644.
            fact.mode = st.st_mode & 07777;
            fact.uid = st.st_uid;
            fact.gid = st.st_gid;
        } else if (S_ISLNK(st.st_mode)) {
            auto target = link_target(path);
            if (!target) return std::unexpected(target.error());
            fact.kind = system::PlacedKind::symlink;
            fact.target = std::move(*target);
        } else {
            // Folders get no fact. placed_folders builds on this when it takes a path without a
            // record for a folder.
            continue;
        }
        facts.push_back(std::move(fact));
    }
    return facts;
}

Observed observe(const std::string& host_path, const system::PlacedFile& recorded) {
    Observed now;
    struct stat st;
    if (lstat(host_path.c_str(), &st) != 0) {
        // A missing path is an ordinary finding; other failures, such as EACCES, are reported in
        // the error text.
        if (errno != ENOENT && errno != ENOTDIR) now.error = std::strerror(errno);
        return now;
    }
    now.kind = seen_kind(st.st_mode);
    now.size = static_cast<std::uint64_t>(st.st_size);
    now.mode = st.st_mode & 07777;
    now.uid = st.st_uid;
    now.gid = st.st_gid;
    if (now.kind == Seen::symlink) {
        auto target = link_target(host_path);
        if (!target) now.error = target.error().message;
        // The message is copied before this move; a failed read leaves an empty target.
        now.target = std::move(target).value_or("");
    } else if (now.kind == Seen::file && recorded.kind == system::PlacedKind::file &&
               now.size == recorded.size) {
        // Reached only when the sizes agree: a different size already proves a change, so the file
        // is not read.
        auto digest = sha256_of(host_path);
        if (!digest) now.error = digest.error().message;
        if (digest) now.sha256 = std::move(*digest);
    }
    return now;
}

bool is_modified(const std::string& host_path, const system::PlacedFile& recorded) {
    struct stat st;
    if (lstat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A different size settles it without reading; only an edit that keeps the size needs the
    // digest.
    if (static_cast<std::uint64_t>(st.st_size) != recorded.size) return true;
    auto digest = sha256_of(host_path);
    return digest && *digest != recorded.sha256;
}

std::unordered_map<std::string, system::PlacedFile> configuration_files(
    const std::optional<std::vector<system::PlacedFile>>& recorded,
    const std::vector<std::string>& prefixes) {
    std::unordered_map<std::string, system::PlacedFile> files;
    if (!recorded) return files;
    for (const auto& fact : *recorded) {
        if (fact.kind == system::PlacedKind::file && is_protected(fact.path, prefixes)) {
            // Keyed by the path as recorded, which is the spelling save_if_edited must be given.
            // For a repeated path the first fact stays.
            files.emplace(fact.path, fact);
        }
    }
    return files;
}

// Gives the new path as the managed system sees it, or nullopt when nothing was moved.
Result<std::optional<std::string>> save_if_edited(
    const system::Root& root,
    const std::unordered_map<std::string, system::PlacedFile>& configuration,
    const std::string& path) {
    // Looked up before the folders are resolved, because the keys are recorded paths: "/bin/x"
    // must match even if the file really is at "/usr/bin/x".
    const auto base = configuration.find(path);
    if (base == configuration.end()) return std::nullopt;
    // Its folders resolved inside the root first, so that the host's reading of the path
    // never follows a link of the root out of it.
    auto real = system::real_path(root, path);
    if (!real) return std::unexpected(real.error());
    if (!*real) return std::nullopt;
    const std::string host_path = root.at(**real);
    if (!is_modified(host_path, base->second)) return std::nullopt;
    // NOREPLACE: a copy that appeared after the name was chosen is never overwritten.
    for (;;) {
        // Chosen anew in each round, since EEXIST below means that the last name was taken in the
        // meantime.
        const std::string saved = free_save_name(host_path);
        int moved =
            renameat2(AT_FDCWD, host_path.c_str(), AT_FDCWD, saved.c_str(), RENAME_NOREPLACE);
        // A file system without NOREPLACE still gets the free name found just now.
        if (moved != 0 && errno == EINVAL) moved = rename(host_path.c_str(), saved.c_str());
        // Cuts the root off again: with root "/mnt", "/mnt/etc/a.vesksave" becomes
        // "/etc/a.vesksave". For the host the prefix is empty and nothing is cut.
        if (moved == 0) return std::optional(saved.substr(root.dir.size()));
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
}

bool is_protected(std::string_view path, const std::vector<std::string>& prefixes) {
    for (std::string_view prefix : prefixes) {
        while (prefix.size() > 1 && prefix.ends_with('/')) prefix.remove_suffix(1);
        // The boundary test below would miss this prefix: in "/etc" the character at index 1 is
        // "e", not a slash.
        if (prefix == "/") return true;
        // Matches whole components: "/etc" covers "/etc" and "/etc/a" but not "/etcetera", which
        // has "e" at index 4. The size test comes first so that the index stays inside the path.
        if (path.starts_with(prefix) &&
            (path.size() == prefix.size() || path[prefix.size()] == '/')) {
            return true;
        }
    }
    return false;
}

std::unordered_set<std::string> placed_folders(
    const std::vector<std::string>& paths,
    const std::optional<std::vector<system::PlacedFile>>& recorded) {
    std::unordered_set<std::string> folders;
    for (const auto& path : paths) {
        const std::size_t slash = path.rfind('/');
        // Adds the direct parent only: "/usr/bin/vesk" gives "/usr/bin", not "/usr". A path
        // directly below the top adds nothing.
        if (slash != std::string::npos && slash > 0) folders.insert(path.substr(0, slash));
    }
    if (!recorded) return folders;
    // The views point into `recorded`, which outlives this set.
    std::unordered_set<std::string_view> entries;
    for (const auto& fact : *recorded) entries.insert(fact.path);
    for (const auto& path : paths) {
        // This finds listed folders that have no listed entry below them, which the parent pass
        // cannot see.
        if (!entries.contains(path)) folders.insert(path);
    }
    return folders;
}

std::string_view kind_name(Seen kind) {
    switch (kind) {
        case Seen::file:
            return "file";
        case Seen::symlink:
            return "symlink";
        case Seen::folder:
            return "folder";
        // A missing path shares the word "other". Without a default label, a compiler can warn
        // when a new Seen value is not handled here.
        case Seen::missing:
        case Seen::other:
            break;
    }
    return "other";
}

}  // namespace vesk::system
