/*
 * Reads package manifests, which are text files with one path per line, and deletes the paths they
 * list. Deleting a whole list needs sort_longest_first before delete_path, since a folder goes
 * only once it is empty.
 */
#include "util/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace vesk::manifest {

bool is_safe_name(std::string_view name) {
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The name goes into the path unchecked; is_safe_name is the test that keeps it inside the folder.
std::string file_of(std::string_view folder, std::string_view name) {
    return fmt::format("{}/{}.list", folder, name);
}

// "a\r\n\nb\r" gives "a" and "b\r": the empty line is dropped.
std::vector<std::string> paths(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Only a CR before the LF belongs to the line end; a last line without LF keeps it.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

Result<std::optional<std::vector<std::string>>> read(const std::string& file) {
    // A missing manifest gives nullopt, while an empty one gives an empty list.
    if (!fs::exists(file)) return std::nullopt;
    auto text = fs::read_file(file);
    if (!text) return std::unexpected(text.error());
    if (!utf8::is_valid(*text)) return fail("stream did not contain valid UTF-8");
    return paths(*text);
}

// A path inside a folder is longer than the folder's own, so contents come first; equal lengths
// keep their order.
void sort_longest_first(std::vector<std::string>& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
}

Result<void> delete_path(const std::string& path) {
    struct stat st;
    // stat follows links, but unlink removes the link itself, so a link to a file loses only the
    // link.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
        return {};
    }
    struct stat link;
    // Catches links to folders and dangling links; rmdir would fail on the former.
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
        return {};
    }
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder that still holds entries stays and counts as success, as does a path already
        // gone.
        if (rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

}  // namespace vesk::manifest
