/*
 * Reads manifests into lists of paths and deletes single paths. read_manifest passes a file's
 * checked text to manifest_paths; sort_longest_first gives the order in which delete_placed_path
 * meets a folder after the entries listed below it.
 */
#include "system/manifest.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace vesk::system {

bool is_safe_name(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string manifest_file(std::string_view folder, std::string_view name) {
    return fmt::format("{}/{}.list", folder, name);
}

std::vector<std::string> manifest_paths(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        // Without a further LF, find gives npos and the minimum makes the rest of the text the
        // last line.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Only a CR before the LF belongs to the line end; a last line without LF keeps it.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

Result<std::optional<std::vector<std::string>>> read_manifest(const std::string& file) {
    if (!exists(file)) return std::nullopt;
    auto text = read_file(file);
    if (!text) return std::unexpected(text.error());
    // One invalid byte refuses the whole manifest, so no partial list comes back.
    if (!is_valid(*text)) return fail("stream did not contain valid UTF-8");
    return manifest_paths(*text);
}

// A path is longer than any folder holding it: "/a/b" (4 bytes) sorts before "/a" (2).
void sort_longest_first(std::vector<std::string>& manifest_paths) {
    std::stable_sort(
        manifest_paths.begin(), manifest_paths.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

Result<void> delete_placed_path(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a regular file also ends here; unlink removes the link
    // itself.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
        return {};
    }
    struct stat link;
    // Left for this check are links to folders and dangling ones.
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

}  // namespace vesk::system
