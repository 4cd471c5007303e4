/*
 * Collects the paths a run changes and gives them one fixed time at the end. The note functions
 * only add to the set in Touched, where duplicates collapse, and do nothing when it is null.
 * apply_stamps has to come after the last change, because adding or removing an entry renews the
 * folder's modification time.
 */
#include "system/stamp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "system/beneath.hpp"

namespace vesk::system {
namespace {

// "/a/b" gives "/a"; "/a" and a name without a slash both give "/".
std::string parent_of(std::string_view inside) {
    const std::size_t slash = inside.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(inside.substr(0, slash));
}

Result<void> stamp_one(const system::Root& root, const std::string& inside,
                       const struct timespec (&times)[2]) {
    // The top folder has no parent to open, and on the host itself there is no root to leave, so
    // both use the plain path. Elsewhere the parent is opened first and the last name is stamped
    // relative to it.
    if (root.is_host() || inside == "/") {
        const std::string host = inside == "/" ? root.top() : root.at(inside);
        if (utimensat(AT_FDCWD, host.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
            return std::unexpected(os_error(errno));
        }
        return {};
    }
    auto parent = system::open_parent(root, inside);
    if (!parent) return std::unexpected(parent.error());
    // A path that cannot be reached counts as gone, like ENOENT below: a noted path may have been
    // removed later in the run.
    if (parent->reach != system::Reach::Found || parent->name.empty()) return {};
    if (utimensat(parent->folder.get(), parent->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

}  // namespace

Result<std::optional<std::int64_t>> source_date_epoch(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string_view text(value);
    std::int64_t epoch = 0;
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), epoch);
    // "12x" stops before the end, "-5" parses but is negative, and a number too large for 64 bits
    // sets the code; all three are refused.
    if (code != std::errc() || end != text.data() + text.size() || epoch < 0) {
        return fail(
            fmt::format("ERROR: SOURCE_DATE_EPOCH must be a whole number of seconds, "
                        "not `{}`",
                        text));
    }
    return epoch;
}

void note_touched(Touched* touched, std::string_view inside) {
    if (touched != nullptr) touched->paths.emplace(inside);
}

void note_touched_parent(Touched* touched, std::string_view inside) {
    if (touched != nullptr && inside != "/") touched->paths.insert(parent_of(inside));
}

void note_missing_folders(Touched* touched, const system::Root& root, std::string_view inside) {
    if (touched == nullptr) return;
    // With only "/a" present, "/a/b/c" notes "/a/b/c", "/a/b" and "/a", then stops at "/a". Called
    // after the folders are created, it would note nothing.
    for (std::string folder(inside); folder != "/"; folder = parent_of(folder)) {
        struct stat st;
        if (lstat(root.at(folder).c_str(), &st) == 0) break;
        note_touched(touched, folder);
        note_touched_parent(touched, folder);
    }
}

Result<void> apply_stamps(const system::Root& root, const Touched& touched) {
    const struct timespec time { static_cast<std::time_t>(touched.epoch), 0 };
    const struct timespec times[2] = {time, time};
    for (const auto& inside : touched.paths) {
        if (auto stamped = stamp_one(root, inside, times); !stamped) return stamped;
    }
    return {};
}

}  // namespace vesk::system
