#include "commands/query/check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/facts.hpp"
#include "util/db/queries.hpp"

namespace vesk::query {
namespace {

struct Tally {
    std::size_t packages = 0;
    std::size_t paths = 0;
    std::size_t altered = 0;
};

facts::Seen placed_kind(const db::FileFact& fact) {
    return fact.kind == db::FactKind::file ? facts::Seen::file : facts::Seen::symlink;
}

// The packages to check, in name order, each once; every installed one when none is named.
Result<std::vector<std::string>> packages_to_check(const std::vector<std::string>& names,
                                                   sqlite3* local_db) {
    std::vector<std::string> chosen;
    if (names.empty()) {
        auto installed = db::list_installed_by_name(local_db);
        if (!installed) return facts::read_failure(installed.error());
        for (auto& package : *installed) chosen.push_back(std::move(package.name));
        return chosen;
    }
    for (const auto& name : names) {
        auto row = db::find_installed(local_db, name);
        if (!row) return facts::read_failure(row.error());
        if (!*row) return fail(fmt::format("ERROR: Package '{}' is not installed", name));
    }
    chosen = names;
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

Result<void> check_one(const std::string& name, const Context& context, Tally& tally) {
    ++tally.packages;
    auto recorded = db::recorded_facts(context.local_db, name);
    if (!recorded) return facts::read_failure(recorded.error());
    if (!*recorded) {
        fmt::print("{}: not checked (no recorded digests; reinstall it)\n", name);
        return {};
    }
    const auto& prefixes = context.settings.protected_paths;
    for (const auto& fact : **recorded) {
        ++tally.paths;
        const facts::Observed now = facts::observe(context.root.at(fact.path), fact);
        const bool configuration =
            fact.kind == db::FactKind::file && facts::is_protected(fact.path, prefixes);
        const Verdict verdict = compare(fact, now, configuration);
        for (const auto& difference : verdict.differences) {
            fmt::print("{}: {}: {}\n", name, fact.path, difference);
        }
        if (verdict.altered) ++tally.altered;
    }
    return {};
}

}  // namespace

Verdict compare(const db::FileFact& recorded, const facts::Observed& now, bool configuration) {
    Verdict verdict;
    auto add = [&](std::string difference, bool alters = true) {
        verdict.differences.push_back(std::move(difference));
        verdict.altered = verdict.altered || alters;
    };
    if (now.kind == facts::Seen::missing) {
        add(now.error ? fmt::format("unreadable ({})", *now.error) : "missing");
        return verdict;
    }
    const facts::Seen was = placed_kind(recorded);
    if (now.kind != was) {
        add(fmt::format("type changed ({} -> {})", facts::kind_name(was),
                        facts::kind_name(now.kind)));
        return verdict;
    }
    if (recorded.kind == db::FactKind::file) {
        const bool content =
            now.size != recorded.size || (now.sha256 && *now.sha256 != recorded.sha256);
        if (content) {
            add(configuration ? "modified configuration file" : "content changed", !configuration);
        }
        if (now.mode != recorded.mode) {
            add(fmt::format("mode changed ({:04o} -> {:04o})", recorded.mode, now.mode));
        }
        if (now.uid != recorded.uid || now.gid != recorded.gid) {
            add(fmt::format("owner changed ({}:{} -> {}:{})", recorded.uid, recorded.gid, now.uid,
                            now.gid));
        }
    } else if (now.target != recorded.target && !now.error) {
        add(fmt::format("link target changed ({} -> {})", recorded.target, now.target));
    }
    if (now.error) add(fmt::format("unreadable ({})", *now.error));
    return verdict;
}

Result<bool> check_packages(const std::vector<std::string>& names, bool quiet,
                            const Context& context) {
    auto chosen = packages_to_check(names, context.local_db);
    if (!chosen) return std::unexpected(chosen.error());
    Tally tally;
    for (const auto& name : *chosen) {
        if (auto checked = check_one(name, context, tally); !checked) {
            return std::unexpected(checked.error());
        }
    }
    if (!quiet) {
        fmt::print("{} packages, {} files checked, {} altered\n", tally.packages, tally.paths,
                   tally.altered);
    }
    return tally.altered == 0;
}

}  // namespace vesk::query
