#include "commands/upgrade/upgrade.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "commands/add/install.hpp"
#include "config/repositories.hpp"
#include "store/cache_db.hpp"
#include "store/local_db.hpp"

namespace vesk::upgrade {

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
    for (const auto& package : *installed) {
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
