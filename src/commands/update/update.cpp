#include "commands/update/update.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <unordered_set>

#include "commands/update/index.hpp"
#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"
#include "util/network/http.hpp"
#include "util/network/repositories.hpp"
#include "util/network/url.hpp"

namespace vesk::update {
namespace {

std::string index_address(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}/index.json", base_url);
}

std::string join_depends(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ',';
        joined += names[i];
    }
    return joined;
}

// Stores one repository's versions in a single transaction, so a failure or a kill leaves
// the repository's earlier rows as they were instead of half a new index. Returns the
// number of version entries written.
Result<std::size_t> store_index(sqlite3* cache_db, const RepositoryIndex& index,
                                std::string_view repository) {
    if (auto begun = db::execute(cache_db, "BEGIN"); !begun) return std::unexpected(begun.error());
    auto stored = [&]() -> Result<std::size_t> {
        auto stmt = db::prepare_store_version(cache_db);
        if (!stmt) return std::unexpected(stmt.error());
        std::size_t count = 0;
        for (const auto& [name, versions] : index) {
            for (const auto& version : versions) {
                if (auto row = db::store_version(stmt->get(), name, version.version, version.hash,
                                                 version.url, repository,
                                                 join_depends(version.depends));
                    !row) {
                    return std::unexpected(row.error());
                }
                ++count;
            }
        }
        return count;
    }();
    if (!stored) {
        (void)db::execute(cache_db, "ROLLBACK");
        return stored;
    }
    if (auto committed = db::execute(cache_db, "COMMIT"); !committed) {
        (void)db::execute(cache_db, "ROLLBACK");
        return std::unexpected(committed.error());
    }
    return stored;
}

// Adds the installed packages whose available version differs to `upgrades`, once each.
Result<void> collect_upgrades(sqlite3* local_db, sqlite3* cache_db,
                              const std::vector<std::string>& repositories,
                              std::unordered_set<std::string>& upgrades) {
    auto installed = db::list_installed(local_db);
    if (!installed) return std::unexpected(installed.error());
    for (const auto& package : *installed) {
        auto available = db::find_available_version(cache_db, package.name, repositories);
        if (!available || !*available) continue;
        if (**available != package.version) upgrades.insert(package.name);
    }
    return {};
}

}  // namespace

Result<void> update_repositories(sqlite3* local_db, sqlite3* cache_db) {
    std::fputs("Updating repositories...\n", stdout);
    auto entries = net::read_repositories();
    if (!entries) return std::unexpected(entries.error());
    const std::vector<std::string> repositories = net::repository_names(*entries);

    std::unordered_set<std::string> upgrades;
    for (const auto& entry : *entries) {
        auto repository = net::split_entry(entry);
        if (!repository) {
            std::fflush(stdout);
            fmt::print(stderr, "ERROR: Invalid repository entry '{}': no repository name\n",
                       net::mask_userinfo(entry));
            continue;
        }
        auto response = net::http_get(index_address(repository->base_url));
        if (!response) {
            std::fflush(stdout);
            fmt::print(stderr, "ERROR: Unable to update repository '{}': {}\n", repository->name,
                       response.error().message);
            continue;
        }
        auto index = read_index([&body = response->body](char* buffer, std::size_t capacity) {
            return body.read(buffer, capacity);
        });
        if (!index) {
            std::fflush(stdout);
            fmt::print(stderr, "ERROR: Repository '{}' index is invalid or corrupted: {}\n",
                       repository->name, index.error().message);
            continue;
        }
        auto count = store_index(cache_db, *index, repository->name);
        if (!count) return std::unexpected(count.error());
        if (auto collected = collect_upgrades(local_db, cache_db, repositories, upgrades);
            !collected) {
            return collected;
        }
        fmt::print("Updated '{}' repository ({} packages updated)\n", repository->name, *count);
    }
    if (!upgrades.empty()) {
        fmt::print("INFO: {} packages updates are available. Run 'vesk upgrade'\n",
                   upgrades.size());
    }
    return {};
}

}  // namespace vesk::update
