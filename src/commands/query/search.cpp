#include "commands/query/search.hpp"

#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "commands/query/facts.hpp"
#include "util/db/queries.hpp"

namespace vesk::query {
namespace {

struct Candidate {
    std::string version;
    std::string repository;
};

}  // namespace

Result<bool> search_packages(const std::vector<std::string>& terms, sqlite3* local_db,
                             sqlite3* cache_db) {
    auto facts = load_facts(local_db, cache_db);
    if (!facts) return std::unexpected(facts.error());
    // The first repository that lists a name decides its version, as a bare-name add does.
    std::map<std::string, Candidate> found;
    std::unordered_set<std::string> seen_repositories;
    for (const auto& repository : facts->repositories) {
        if (!seen_repositories.insert(repository).second) continue;
        auto newest = db::list_newest_versions(cache_db, repository, terms);
        if (!newest) return read_failure(newest.error());
        for (auto& row : *newest) {
            found.try_emplace(std::move(row.name),
                              Candidate{std::move(row.version), std::move(row.repository)});
        }
    }
    if (found.empty()) return false;

    auto installed = db::list_installed_by_name(local_db);
    if (!installed) return read_failure(installed.error());
    std::unordered_map<std::string, std::string> installed_versions;
    for (auto& package : *installed) {
        installed_versions.emplace(std::move(package.name), std::move(package.version));
    }
    std::string out;
    for (const auto& [name, candidate] : found) {
        fmt::format_to(std::back_inserter(out), "{} {} ({})", name, candidate.version,
                       candidate.repository);
        if (auto it = installed_versions.find(name); it != installed_versions.end()) {
            if (it->second == candidate.version) {
                out += " [installed]";
            } else {
                fmt::format_to(std::back_inserter(out), " [installed: {}]", it->second);
            }
        }
        out += '\n';
    }
    fmt::print("{}", out);
    return true;
}

}  // namespace vesk::query
