/*
 * Loads the public keys an administrator has placed for one repository, from the "*.pub" files in
 * its folder under the keys folder. load_trusted_keys opens the keys folder, then the repository's
 * folder, then each file relative to the descriptor before it, and open_checked tests type, owner
 * and mode on each open descriptor. No folder, or no key file in it, gives nullopt, whereas a key
 * that cannot be used fails the whole load. find_key then picks a key from the loaded ring by its
 * id.
 */
#include "commands/update/keys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/handles.hpp"
#include "system/paths.hpp"

namespace vesk::update {
namespace {

using Dir = std::unique_ptr<DIR, Closer<closedir>>;

// Public keys are a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// Returns the bare unexpected value, which converts to whichever Result type the calling function
// has.
std::unexpected<Error> unusable(std::string_view path, std::string_view why) {
    return fail(fmt::format("unusable key {}: {}", path, why));
}

// Whoever can write a key file or its folder chooses what the repository may serve.
Result<void> check_owner_and_mode(const struct stat& st, std::string_view path) {
    if (st.st_uid != 0) return unusable(path, "not owned by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return unusable(path, "writable by group or others");
    return {};
}

Result<UniqueFd> open_checked(int at, const std::string& name, const std::string& path, int flags,
                              mode_t type, std::string_view type_text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check below then refuses.
    // O_NOFOLLOW applies to the last component of `name` only.
    UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ELOOP) return unusable(path, "a symbolic link");
        // With O_DIRECTORY the open itself fails on anything but a folder, so the type is reported
        // here instead of after fstat.
        if (errno == ENOTDIR && type == S_IFDIR) return unusable(path, type_text);
        return unusable(path, std::strerror(errno));
    }
    struct stat st {};
    // The descriptor is examined, not the path, so the checks hold for the very object read later
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return unusable(path, std::strerror(errno));
    if ((st.st_mode & S_IFMT) != type) return unusable(path, type_text);
    if (auto checked = check_owner_and_mode(st, path); !checked) {
        return std::unexpected(checked.error());
    }
    return fd;
}

Result<std::string> read_small_file(int fd, const std::string& path) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unusable(path, std::strerror(errno));
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each block, so an oversized file is dropped after at most one block beyond
        // the limit; exactly 65536 bytes still pass.
        if (text.size() > kMaxKeyFileSize) return unusable(path, "not an Ed25519 public key");
    }
}

// The "*.pub" names of the open folder, sorted so that messages do not depend on the
// order the file system lists them in.
Result<std::vector<std::string>> key_names(int folder_fd, const std::string& path) {
    // closedir also closes the descriptor it was given, so it gets a duplicate; the caller still
    // needs `folder_fd` to open the keys.
    Dir dir(::fdopendir(::dup(folder_fd)));
    if (!dir) return unusable(path, std::strerror(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // "a.pub" is taken, while ".pub" and hidden names such as ".old.pub" are passed over.
        if (name.size() > 4 && name.ends_with(".pub") && !name.starts_with('.')) {
            names.emplace_back(name);
        }
    }
    std::ranges::sort(names);
    return names;
}

// The file is opened by `name` inside the checked folder; the full `path` serves only for messages
// and for the returned key.
Result<TrustedKey> load_key(int folder_fd, const std::string& folder, const std::string& name) {
    const std::string path = fmt::format("{}/{}", folder, name);
    auto fd = open_checked(folder_fd, name, path, O_RDONLY, S_IFREG, "not a regular file");
    if (!fd) return std::unexpected(fd.error());
    auto text = read_small_file(fd->get(), path);
    if (!text) return std::unexpected(text.error());
    auto key = formats::read_public_key(*text);
    if (!key) return unusable(path, key.error().message);
    auto id = formats::key_id(key->get());
    if (!id) return unusable(path, id.error().message);
    return TrustedKey{std::move(*id), path, std::move(*key)};
}

bool is_single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Result<std::optional<KeyRing>> load_trusted_keys(std::string_view keys_folder,
                                                 std::string_view repository) {
    // Such a name would build a path elsewhere, or the keys folder itself.
    if (!is_single_component(repository)) {
        return fail(
            fmt::format("the repository name '{}' is not one path component, so it "
                        "cannot name a folder of keys under {}",
                        repository, system::kKeysFolder));
    }
    const std::string root(keys_folder);
    const std::string folder = fmt::format("{}/{}", keys_folder, repository);
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as present and is refused
    // below instead of passing for a repository without keys.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return unusable(folder, std::strerror(errno));
    }
    // The parent is checked too, because whoever can write to it could put another folder in the
    // repository's place.
    auto root_fd =
        open_checked(AT_FDCWD, root, root, O_RDONLY | O_DIRECTORY, S_IFDIR, "not a folder");
    if (!root_fd) return std::unexpected(root_fd.error());
    auto folder_fd = open_checked(root_fd->get(), std::string(repository), folder,
                                  O_RDONLY | O_DIRECTORY, S_IFDIR, "not a folder");
    if (!folder_fd) return std::unexpected(folder_fd.error());
    auto names = key_names(folder_fd->get(), folder);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return std::nullopt;
    KeyRing keys;
    for (const auto& name : *names) {
        auto key = load_key(folder_fd->get(), folder, name);
        // One bad file fails the load and is not skipped, so a returned ring holds every key
        // listed in the folder.
        if (!key) return std::unexpected(key.error());
        keys.push_back(std::move(*key));
    }
    return std::optional(std::move(keys));
}

// The pointer leads into `keys` and is valid only while that ring lives unchanged. If two files
// hold the same key, the first in name order is found.
const TrustedKey* find_key(const KeyRing& keys, std::string_view id) {
    for (const auto& key : keys) {
        if (key.id == id) return &key;
    }
    return nullptr;
}

}  // namespace vesk::update
