#include "commands/query/list.hpp"

#include <fmt/format.h>

#include "commands/installed.hpp"
#include "store/cache_db.hpp"
#include "store/queries.hpp"

namespace vesk::query {

Result<void> list_packages(const commands::Context& context) {
    auto installed = store::list_installed_by_name(context.local_db);
    if (!installed) return commands::read_failure(installed.error());
    std::string out;
    for (const auto& package : *installed) {
        fmt::format_to(std::back_inserter(out), "{} {}\n", package.name, package.version);
    }
    fmt::print("{}", out);
    return {};
}

Result<void> list_upgradable(const commands::Context& context) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    auto installed = store::list_installed_by_name(context.local_db);
    if (!installed) return commands::read_failure(installed.error());
    for (const auto& package : *installed) {
        auto available = store::find_available_version(context.cache_db, package.name,
                                                       facts->repositories, facts->version_order);
        if (!available) return commands::read_failure(available.error());
        if (*available && formats::is_upgrade(package.version, **available, facts->version_order)) {
            const bool held = config::is_held(context.settings, package.name);
            fmt::print("{} {} -> {}{}\n", package.name, package.version, **available,
                       held ? " [held]" : "");
        }
    }
    return {};
}

Result<void> list_orphans(const commands::Context& context) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    auto found = commands::orphans(*facts);
    if (!found) return std::unexpected(found.error());
    for (const auto& package : *found) fmt::print("{} {}\n", package.name, package.version);
    return {};
}

}  // namespace vesk::query
