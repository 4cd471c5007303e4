#include "commands/query/list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/installed.hpp"
#include "commands/query/output.hpp"
#include "formats/json_writer.hpp"
#include "formats/time.hpp"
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

namespace {

void write_package(formats::JsonWriter& json, const store::InstalledDetail& detail,
                   const std::optional<std::string>& upgradable_to, bool held) {
    formats::begin_object(json);
    formats::key(json, "name");
    formats::string_value(json, detail.row.name);
    formats::key(json, "version");
    formats::string_value(json, detail.row.version);
    formats::key(json, "reason");
    formats::string_value(json, detail.reason);
    formats::key(json, "origin");
    formats::string_value(json, detail.row.origin);
    formats::key(json, "installed_at");
    if (auto seconds = formats::parse_utc_text(detail.row.installed_at)) {
        formats::number_value(json, *seconds);
    } else {
        formats::null_value(json);
    }
    formats::key(json, "held");
    formats::bool_value(json, held);
    formats::key(json, "upgradable_to");
    if (upgradable_to) {
        formats::string_value(json, *upgradable_to);
    } else {
        formats::null_value(json);
    }
    formats::end_object(json);
}

// Room for one package's object in the JSON document: names, versions and times as they
// usually are, with the member names around them.
constexpr std::size_t kBytesPerPackage = 192;
// How much of the document is gathered before it is written out.
constexpr std::size_t kSpillBytes = 32 * 1024;

// The version an upgrade would move `row` to; nullopt when there is none.
Result<std::optional<std::string>> upgrade_for(const commands::Context& context,
                                               const commands::Installed& facts,
                                               const store::InstalledRow& row) {
    auto available = store::find_available_version(context.cache_db, row.name, facts.repositories,
                                                   facts.version_order);
    if (!available) return std::unexpected(available.error());
    if (*available && !formats::is_upgrade(row.version, **available, facts.version_order)) {
        available->reset();
    }
    return available;
}

// The names of the orphans, sorted, for a list of orphans only.
Result<std::vector<std::string>> orphan_names(const commands::Installed& facts) {
    auto found = commands::orphans(facts);
    if (!found) return std::unexpected(found.error());
    std::vector<std::string> names;
    for (auto& package : *found) names.push_back(std::move(package.name));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Result<void> print_list_json(const commands::Context& context, ListKind kind) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    std::vector<std::string> orphans;
    if (kind == ListKind::orphans) {
        auto names = orphan_names(*facts);
        if (!names) return std::unexpected(names.error());
        orphans = std::move(*names);
    }
    auto count = store::count_installed(context.local_db);
    if (!count) return commands::read_failure(count.error());
    // Written as the rows are read, and sent on by the piece through one small buffer: the
    // document is ten times the size of the text list, and every fresh page it would fill
    // costs a fault. A read that fails part-way leaves the document unfinished on standard
    // output, with the error on standard error and status 1.
    formats::JsonWriter json = formats::begin_document(
        std::min<std::size_t>(*count * kBytesPerPackage, kSpillBytes + kBytesPerPackage));
    formats::key(json, "packages");
    formats::begin_array(json);
    auto written = store::for_each_installed_detail(
        context.local_db, facts->tables, [&](const store::InstalledDetail& detail) -> Result<void> {
            const std::string& name = detail.row.name;
            if (kind == ListKind::orphans &&
                !std::binary_search(orphans.begin(), orphans.end(), name)) {
                return {};
            }
            auto available = upgrade_for(context, *facts, detail.row);
            if (!available) return std::unexpected(available.error());
            if (kind == ListKind::upgradable && !*available) return {};
            write_package(json, detail, *available, config::is_held(context.settings, name));
            if (json.out.size() >= kSpillBytes) {
                print_text(json.out);
                json.out.clear();
            }
            return {};
        });
    if (!written) return commands::read_failure(written.error());
    formats::end_array(json);
    print_text(formats::end_document(json));
    return {};
}

}  // namespace vesk::query
