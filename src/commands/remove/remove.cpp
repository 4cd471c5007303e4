#include "commands/remove/remove.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "util/db/local_db.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace vesk::remove {
namespace {

// The name becomes part of the manifest path, so it must be one plain path component.
bool is_safe_name(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Deletes what is at `path` now: a file, a symlink (never its target) or an empty folder.
// A folder that still holds entries of others is kept.
Result<void> delete_path(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
        return {};
    }
    struct stat link;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
        return {};
    }
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

Result<void> delete_listed_paths(const std::string& manifest) {
    auto text = fs::read_file(manifest);
    if (!text) return fail_over(text.error(), "ERROR: Unable to read package manifest");
    if (!utf8::is_valid(*text)) {
        return fail_over(Error{"stream did not contain valid UTF-8", {}},
                         "ERROR: Unable to read package manifest");
    }
    std::vector<std::string> paths = manifest_paths(*text);
    sort_longest_first(paths);
    for (const auto& path : paths) {
        if (auto deleted = delete_path(path); !deleted) return deleted;
    }
    if (unlink(manifest.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<void> remove_one(const std::string& name, sqlite3* local_db) {
    fmt::print("Processing {}\n", name);
    if (!is_safe_name(name)) return fail(fmt::format("ERROR: Invalid package name '{}'", name));
    const std::string manifest = fmt::format("{}/{}.list", paths::kManifestFolder, name);
    if (fs::exists(manifest)) {
        if (auto deleted = delete_listed_paths(manifest); !deleted) return deleted;
    } else {
        fmt::print("WARN: No manifest found for {}\n", name);
    }
    if (auto forgotten = db::delete_package(local_db, name); !forgotten) {
        return fail_over(forgotten.error(), "ERROR: Unable to remove package in local.db");
    }
    return {};
}

}  // namespace

std::vector<std::string> manifest_paths(std::string_view text) {
    std::vector<std::string> paths;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Only a CR before the LF belongs to the line end; a last line without LF keeps it.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) paths.emplace_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return paths;
}

void sort_longest_first(std::vector<std::string>& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
}

Result<void> remove_packages(const std::vector<std::string>& names, sqlite3* local_db) {
    std::fputs("Retrieving installed packages...\n", stdout);
    for (const auto& name : names) {
        if (auto removed = remove_one(name, local_db); !removed) return removed;
    }
    std::fputs("Done.\n", stdout);
    return {};
}

}  // namespace vesk::remove
