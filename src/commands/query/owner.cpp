/*
 * Finds the owners of each given path, using installed facts that are loaded once for the whole
 * call. Each path is made absolute and normalised by its text, then looked up in that form and
 * again where it really is in the root. Text answers are printed path by path, while the JSON
 * document grows in memory until the last lookup, so a failure midway can follow owner lines
 * already printed but leaves no partial JSON. A path without an owner is not a failure: it turns
 * the returned flag false and the loop goes on.
 */
#include "commands/query/owner.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "commands/installed.hpp"
#include "commands/query/output.hpp"
#include "formats/json_writer.hpp"
#include "system/beneath.hpp"

namespace vesk::query {
namespace {

Result<std::string> current_folder() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        return fail_over(os_error(errno), "ERROR: Unable to read the current folder");
    }
    return std::string(buffer);
}

// The owners of `path` as written and of the path where it really is in the root ("/bin/sh"
// is "/usr/bin/sh" when "/bin" links to "usr/bin"), each once, by name.
Result<std::vector<store::InstalledPackage>> owners_anywhere(
    const commands::Installed& facts, const std::vector<commands::UntrackedPaths>& untracked,
    const std::string& path) {
    auto owners = commands::path_owners(facts, untracked, path);
    if (!owners) return owners;
    auto real = system::real_path(facts.root, path);
    if (!real) return commands::read_failure(real.error());
    // With no real path, or one equal to the path as written, a second lookup has nothing to add.
    if (!*real || **real == path) return owners;
    auto more = commands::path_owners(facts, untracked, **real);
    if (!more) return more;
    // A package can come back from both lookups, so names already present are skipped. Appending
    // can break the order by name, which the sort below restores.
    for (auto& owner : *more) {
        const bool known = std::any_of(owners->begin(), owners->end(),
                                       [&](const auto& seen) { return seen.name == owner.name; });
        if (!known) owners->push_back(std::move(owner));
    }
    std::sort(owners->begin(), owners->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return owners;
}

}  // namespace

// Keeps a stack of components as views into `path` and `cwd`, and copies them only when joining.
// With cwd "/usr/bin", "../lib/" pushes usr and bin, drops bin, pushes lib and gives "/usr/lib".
std::string normalize_path(std::string_view path, std::string_view cwd) {
    std::vector<std::string_view> parts;
    auto walk = [&parts](std::string_view text) {
        while (!text.empty()) {
            const std::size_t end = std::min(text.find('/'), text.size());
            const std::string_view part = text.substr(0, end);
            if (part == "..") {
                // ".." at the root stays at the root, so "/../etc" becomes "/etc".
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            // Steps past the slash too. The last component may have none, and remove_prefix beyond
            // the size is undefined, hence the clip.
            text.remove_prefix(std::min(end + 1, text.size()));
        }
    };
    if (!path.starts_with('/')) walk(cwd);
    walk(path);
    std::string normalized;
    for (const auto part : parts) {
        normalized += '/';
        normalized += part;
    }
    return normalized.empty() ? "/" : normalized;
}

namespace {

void write_owners(formats::JsonWriter& json, std::string_view path,
                  const std::vector<store::InstalledPackage>& owners) {
    formats::begin_object(json);
    formats::key(json, "path");
    formats::string_value(json, path);
    formats::key(json, "packages");
    formats::begin_array(json);
    for (const auto& owner : owners) {
        formats::begin_object(json);
        formats::key(json, "name");
        formats::string_value(json, owner.name);
        formats::key(json, "version");
        formats::string_value(json, owner.version);
        formats::end_object(json);
    }
    formats::end_array(json);
    formats::end_object(json);
}

}  // namespace

Result<bool> show_owners(const std::vector<std::string>& paths, const commands::Context& context,
                         bool json) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    auto untracked = commands::untracked_paths(*facts);
    if (!untracked) return std::unexpected(untracked.error());
    std::string cwd;
    bool all_owned = true;
    formats::JsonWriter document = formats::begin_document();
    formats::key(document, "owners");
    formats::begin_array(document);
    for (const auto& path : paths) {
        // The folder is read at most once and only when a relative path turns up, so absolute
        // paths work even where the current folder can't be read.
        if (!path.starts_with('/') && cwd.empty()) {
            auto folder = current_folder();
            if (!folder) return std::unexpected(folder.error());
            cwd = std::move(*folder);
        }
        const std::string looked_up = normalize_path(path, cwd);
        auto owners = owners_anywhere(*facts, *untracked, looked_up);
        if (!owners) return std::unexpected(owners.error());
        if (json) write_owners(document, looked_up, *owners);
        for (const auto& owner : *owners) {
            if (!json) fmt::print("{} is owned by {} {}\n", looked_up, owner.name, owner.version);
        }
        if (owners->empty()) {
            all_owned = false;
            // Pushes out the buffered owner lines first, so the error keeps its place among them
            // when both streams go to one terminal.
            std::fflush(stdout);
            fmt::print(stderr, "ERROR: No package owns {}\n", looked_up);
        }
    }
    if (json) {
        formats::end_array(document);
        print_text(formats::end_document(document));
    }
    return all_owned;
}

}  // namespace vesk::query
