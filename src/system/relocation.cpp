/*
 * Chooses which file to read for a database and moves a database from its old place to its new
 * one. Both entry points prefer the new place: once something exists there, the old one is not
 * considered. Otherwise the old file has to pass the ownership checks before it is used. A move is
 * a plain rename where possible and a copy when the two places are on different file systems.
 */
#include "system/relocation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.hpp"
#include "base/handles.hpp"

namespace vesk::system {
namespace {

// Every name other than kLocalDb is taken for the cache database, so callers must pass one of the
// two.
std::string_view old_place_of(std::string_view file) {
    return file == kLocalDb ? kOldLocalDb : kOldCacheDb;
}

std::string folder_of(std::string_view path) {
    return std::string(path.substr(0, path.rfind('/')));
}

// The old database is read or moved only when nobody but root (or the running user) could
// have put it there: /tmp is everyone's.
Result<bool> trusted_old_database(const std::string& host_old) {
    // The folder is checked as well as the file, since whoever can write to the folder can replace
    // the file in it. False means there is nothing to use; an error carries the reason for
    // refusing it.
    auto folder = check_private_folder(folder_of(host_old));
    if (!folder) return std::unexpected(folder.error());
    if (!*folder || !exists(host_old)) return false;
    if (auto file = check_private_file(host_old); !file) return std::unexpected(file.error());
    return true;
}

// A copy for a move across file systems, written beside the target and renamed over it.
Result<void> copy_across(const std::string& from, const std::string& to) {
    auto content = read_file(from);
    if (!content) return std::unexpected(content.error());
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    const std::string part = to + ".part";
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       st.st_mode & 07777));
    if (!fd) return std::unexpected(os_error(errno));
    // write may take fewer bytes than it was given, so the loop continues from the count done so
    // far.
    for (std::size_t done = 0; done < content->size();) {
        const ssize_t n = ::write(fd.get(), content->data() + done, content->size() - done);
        if (n < 0) return std::unexpected(os_error(errno));
        done += static_cast<std::size_t>(n);
    }
    // Owner and data are settled before the rename, so the target name never shows a half-written
    // file. The source is removed last: a failure up to the rename leaves it in place.
    if (fchown(fd.get(), st.st_uid, st.st_gid) != 0 || fsync(fd.get()) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (std::rename(part.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
    if (unlink(from.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<void> move_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV) return std::unexpected(os_error(errno));
    return copy_across(from, to);
}

}  // namespace

std::string database_to_read(const Root& root, std::string_view file) {
    const std::string host_new = root.at(file);
    if (exists(host_new)) return host_new;
    const std::string host_old = root.at(old_place_of(file));
    auto trusted = trusted_old_database(host_old);
    // A refusal is not reported here: the query gets the new place, although nothing exists there.
    return trusted && *trusted ? host_old : host_new;
}

Result<void> move_old_database(const Root& root, std::string_view file) {
    const std::string_view old_file = old_place_of(file);
    const std::string host_new = root.at(file);
    const std::string host_old = root.at(old_file);
    if (exists(host_new) || !exists(host_old)) return {};
    auto trusted = trusted_old_database(host_old);
    if (!trusted) {
        fmt::print(stderr, "WARN: {} left where it is: {}\n", old_file, trusted.error().message);
        return {};
    }
    if (!*trusted) return {};
    const auto unable = [&](Error cause) {
        return fail_over(std::move(cause),
                         fmt::format("ERROR: Unable to move {} to {}", old_file, file));
    };
    if (auto folder = create_folders(folder_of(host_new)); !folder) return unable(folder.error());
    // The journals go first: a database never arrives without the journal that completes it.
    for (const std::string_view suffix : {"-journal", "-wal"}) {
        const std::string companion = host_old + std::string(suffix);
        // A companion may be absent, also when an earlier attempt moved it and then failed on the
        // database, which is still at its old place and is moved now.
        if (!exists(companion)) continue;
        if (auto moved = move_file(companion, host_new + std::string(suffix)); !moved) {
            return unable(moved.error());
        }
    }
    if (auto moved = move_file(host_old, host_new); !moved) return unable(moved.error());
    fmt::print("WARN: Moved {} to {}\n", old_file, file);
    std::fflush(stdout);
    return {};
}

}  // namespace vesk::system
