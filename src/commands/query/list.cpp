#include "commands/query/list.hpp"

#include <fmt/format.h>

#include "util/facts.hpp"
#include "util/db/cache_db.hpp"
#include "util/db/queries.hpp"

namespace vesk::query {

Result<void> list_packages(const Context& context) {
    auto installed = db::list_installed_by_name(context.local_db);
    if (!installed) return facts::read_failure(installed.error());
    std::string out;
    for (const auto& package : *installed) {
        fmt::format_to(std::back_inserter(out), "{} {}\n", package.name, package.version);
    }
    fmt::print("{}", out);
    return {};
}

Result<void> list_upgradable(const Context& context) {
    auto facts = facts::load_facts(context);
    if (!facts) return std::unexpected(facts.error());
    auto installed = db::list_installed_by_name(context.local_db);
    if (!installed) return facts::read_failure(installed.error());
    for (const auto& package : *installed) {
        auto available = db::find_available_version(context.cache_db, package.name, facts->repositories);
        if (!available) return facts::read_failure(available.error());
        if (*available && **available != package.version) {
            const bool held = config::is_held(context.settings, package.name);
            fmt::print("{} {} -> {}{}\n", package.name, package.version, **available,
                       held ? " [held]" : "");
        }
    }
    return {};
}

Result<void> list_orphans(const Context& context) {
    auto facts = facts::load_facts(context);
    if (!facts) return std::unexpected(facts.error());
    auto found = facts::orphans(*facts);
    if (!found) return std::unexpected(found.error());
    for (const auto& package : *found) fmt::print("{} {}\n", package.name, package.version);
    return {};
}

}  // namespace vesk::query
