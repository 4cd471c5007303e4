#include "commands/upgrade/upgrade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "commands/add/install.hpp"
#include "config/repositories.hpp"
#include "store/cache_db.hpp"
#include "store/local_db.hpp"
#include "store/relations.hpp"

namespace vesk::upgrade {
namespace {

// The package that takes the place of the installed `name` under another name: in the first
// repository that lists one, the first name in byte order whose version a bare-name install
// picks replaces it. nullopt when none does, or when a lookup fails (nothing to take over).
std::optional<std::string> find_rename(const commands::Context& context, const std::string& name,
                                       const std::vector<std::string>& repositories) {
    const formats::VersionOrder order = context.settings.version_order;
    for (const auto& repository : repositories) {
        auto found = store::find_cached_replacers(context.cache_db, repository, name);
        if (!found) return std::nullopt;
        std::set<std::string> names;
        for (const auto& replacer : *found) {
            auto available =
                store::find_available_version(context.cache_db, replacer.name, repositories, order);
            if (available && *available && **available == replacer.version) {
                names.insert(replacer.name);
            }
        }
        if (!names.empty()) return *names.begin();
    }
    return std::nullopt;
}

}  // namespace

Result<void> upgrade_packages(const commands::Context& context) {
    sqlite3* local_db = context.local_db;
    sqlite3* cache_db = context.cache_db;
    std::fputs("Retrieving updates...\n", stdout);
    auto installed = store::list_installed(local_db);
    if (!installed) return std::unexpected(installed.error());

    // The available version is the one a bare-name install picks, so what is selected here
    // is exactly what gets installed. Without a usable repository list nothing is available.
    const std::vector<std::string> repositories = config::configured_names(context.root);

    std::vector<std::string> selected;
    auto is_installed = [&](const std::string& name) {
        return std::ranges::any_of(*installed,
                                   [&](const auto& other) { return other.name == name; });
    };
    for (const auto& package : *installed) {
        // A rename: the new name is installed in its place, which removes this one.
        if (!config::is_held(context.settings, package.name)) {
            auto rename = find_rename(context, package.name, repositories);
            if (rename && !is_installed(*rename)) {
                if (std::ranges::find(selected, *rename) == selected.end()) {
                    selected.push_back(*rename);
                }
                continue;
            }
        }
        // Under the natural order only a later version is an upgrade, never a step back.
        const formats::VersionOrder order = context.settings.version_order;
        auto available = store::find_available_version(cache_db, package.name, repositories, order);
        if (!available || !*available) continue;
        if (!formats::is_upgrade(package.version, **available, order)) continue;
        if (config::is_held(context.settings, package.name)) {
            fmt::print("WARN: '{}' is held at {}; {} is available\n", package.name, package.version,
                       **available);
            continue;
        }
        selected.push_back(package.name);
    }
    if (selected.empty()) {
        std::fputs("Nothing to do. System already up to date.\n", stdout);
        return {};
    }
    // An upgrade keeps why each package was installed.
    return add::install_packages(selected, false, context, add::NamedReason::Keep);
}

}  // namespace vesk::upgrade
