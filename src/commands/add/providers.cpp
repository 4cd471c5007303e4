/*
 * Looks for a package whose provides entries satisfy a request. find_provider tries the planned
 * packages, then the installed ones, then the configured repositories one by one, and stops at the
 * first hit or error. The installed packages' relations are read from the local database by the
 * first request that the plan does not answer, and stay in the caller's InstalledRelations for
 * later requests. Only a provider from a repository carries a package record.
 */
#include "commands/add/providers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "config/repositories.hpp"
#include "formats/version.hpp"

namespace vesk::add {
namespace {

bool provides(const store::Relations& relations, std::string_view request) {
    return std::ranges::any_of(relations.provides, [&](const std::string& provided) {
        return store::provide_satisfies(provided, request);
    });
}

std::optional<Provider> planned_provider(const std::vector<store::PackageRecord>& planned,
                                         std::string_view request) {
    // Install-list order decides here: the first entry that provides the request wins, even if a
    // later one has a smaller name.
    for (const auto& entry : planned) {
        if (provides(entry.relations, request)) {
            return Provider{ProvidedBy::Planned, entry.name, std::nullopt};
        }
    }
    return std::nullopt;
}

// Kept out of line: inlined into its caller, g++ 12 at -O2 takes the destruction of the read
// map for a free of memory it never allocated (-Wfree-nonheap-object).
[[gnu::noinline]] Result<void> read_installed_relations(const commands::Context& context,
                                                        InstalledRelations& installed) {
    auto read = store::installed_relations(context.local_db);
    if (!read) return std::unexpected(read.error());
    installed = std::move(*read);
    return {};
}

Result<std::optional<Provider>> installed_provider(const commands::Context& context,
                                                   InstalledRelations& installed,
                                                   std::string_view request) {
    // Empty means not read yet; a map without entries counts as read. A failed read leaves it
    // empty, so the next request tries again.
    if (!installed) {
        if (auto read = read_installed_relations(context, installed); !read) {
            return std::unexpected(read.error());
        }
    }
    std::optional<std::string> first;
    // The map has no fixed order, so every entry is looked at and the smallest matching name kept.
    // Stopping at the first match could give a different provider from run to run.
    for (const auto& [name, relations] : *installed) {
        if (provides(relations, request) && (!first || name < *first)) first = name;
    }
    if (!first) return std::nullopt;
    return Provider{ProvidedBy::Installed, std::move(*first), std::nullopt};
}

std::string quoted_list(const std::map<std::string, std::string>& newest) {
    std::string list;
    for (const auto& [name, version] : newest) {
        list += fmt::format("{}'{}'", list.empty() ? "" : ", ", name);
    }
    return list;
}

// The provider in `repository`, or nullopt when it lists none.
Result<std::optional<Provider>> repository_provider(const commands::Context& context,
                                                    const std::string& repository,
                                                    std::string_view request) {
    auto found = store::find_cached_providers(context.cache_db, repository, request);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::nullopt;
    // Each provider name with its newest version that provides the request, names in byte order.
    std::map<std::string, std::string> newest;
    const formats::VersionOrder order = context.settings.version_order;
    for (auto& [name, version] : *found) {
        // try_emplace leaves an existing entry alone and reports added as false; only then are the
        // two versions compared. With rows a 1.0, b 3.0 and a 1.2, where 1.2 is the newer, the map
        // ends as a 1.2 and b 3.0, and a is chosen although b has the higher version.
        auto [at, added] = newest.try_emplace(name, version);
        if (!added && formats::compare_versions(version, at->second, order) > 0) {
            at->second = version;
        }
    }
    // The map has at least one entry, because an empty result has already returned. Its first key
    // is the smallest name.
    const auto& [name, version] = *newest.begin();
    if (newest.size() > 1) {
        fmt::print("INFO: '{}' is provided by {}; choosing '{}'\n", request, quoted_list(newest),
                   name);
    }
    auto record = store::find_exact_version(context.cache_db, name, version, repository);
    if (!record) return std::unexpected(record.error());
    // A listed provider without a record counts as none, so find_provider goes on to the next
    // repository.
    if (!*record) return std::nullopt;
    return Provider{ProvidedBy::Repository, name, std::move(*record)};
}

}  // namespace

Result<std::optional<Provider>> find_provider(const commands::Context& context,
                                              const std::vector<store::PackageRecord>& planned,
                                              InstalledRelations& installed,
                                              std::string_view request) {
    if (auto in_plan = planned_provider(planned, request)) return in_plan;
    auto on_system = installed_provider(context, installed, request);
    // Returns both a failure and a provider that was found; only a successful search without a
    // match goes on to the repositories.
    if (!on_system || *on_system) return on_system;
    for (const auto& repository : config::configured_names(context.root)) {
        auto listed = repository_provider(context, repository, request);
        // The same test as above: an error in one repository ends the search instead of falling
        // through to the next.
        if (!listed || *listed) return listed;
    }
    return std::nullopt;
}

}  // namespace vesk::add
