#include "commands/query/check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/installed.hpp"
#include "store/queries.hpp"

namespace vesk::query {
namespace {

struct Tally {
    std::size_t packages = 0;
    std::size_t paths = 0;
    std::size_t altered = 0;
};

system::Seen placed_kind(const system::PlacedFile& fact) {
    return fact.kind == system::PlacedKind::file ? system::Seen::file : system::Seen::symlink;
}

// The packages to check, in name order, each once; every installed one when none is named.
Result<std::vector<std::string>> packages_to_check(const std::vector<std::string>& names,
                                                   sqlite3* local_db) {
    std::vector<std::string> chosen;
    if (names.empty()) {
        auto installed = store::list_installed_by_name(local_db);
        if (!installed) return commands::read_failure(installed.error());
        for (auto& package : *installed) chosen.push_back(std::move(package.name));
        return chosen;
    }
    for (const auto& name : names) {
        auto row = store::find_installed(local_db, name);
        if (!row) return commands::read_failure(row.error());
        if (!*row) return fail(fmt::format("ERROR: Package '{}' is not installed", name));
    }
    chosen = names;
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

Result<void> check_one(const std::string& name, const commands::Context& context, Tally& tally) {
    ++tally.packages;
    auto recorded = store::recorded_placed_files(context.local_db, name);
    if (!recorded) return commands::read_failure(recorded.error());
    if (!*recorded) {
        fmt::print("{}: not checked (no recorded digests; reinstall it)\n", name);
        return {};
    }
    const auto& prefixes = context.settings.protected_paths;
    for (const auto& fact : **recorded) {
        ++tally.paths;
        const system::Observed now = system::observe(context.root.at(fact.path), fact);
        const bool configuration =
            fact.kind == system::PlacedKind::file && system::is_protected(fact.path, prefixes);
        const Verdict verdict = compare(fact, now, configuration);
        for (const auto& difference : verdict.differences) {
            fmt::print("{}: {}: {}\n", name, fact.path, difference);
        }
        if (verdict.altered) ++tally.altered;
    }
    return {};
}

}  // namespace

Verdict compare(const system::PlacedFile& recorded, const system::Observed& now,
                bool configuration) {
    Verdict verdict;
    auto add = [&](std::string difference, bool alters = true) {
        verdict.differences.push_back(std::move(difference));
        verdict.altered = verdict.altered || alters;
    };
    if (now.kind == system::Seen::missing) {
        add(now.error ? fmt::format("unreadable ({})", *now.error) : "missing");
        return verdict;
    }
    const system::Seen was = placed_kind(recorded);
    if (now.kind != was) {
        add(fmt::format("type changed ({} -> {})", system::kind_name(was),
                        system::kind_name(now.kind)));
        return verdict;
    }
    if (recorded.kind == system::PlacedKind::file) {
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
                            const commands::Context& context) {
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
