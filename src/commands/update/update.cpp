#include "commands/update/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_set>

#include "commands/history.hpp"
#include "commands/update/attempt.hpp"
#include "commands/update/chunked.hpp"
#include "commands/update/fetch.hpp"
#include "commands/update/keys.hpp"
#include "commands/update/verify.hpp"
#include "config/mirrors.hpp"
#include "config/repositories.hpp"
#include "net/failover.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "store/cache_db.hpp"
#include "store/index_validators.hpp"
#include "store/local_db.hpp"
#include "store/trust.hpp"
#include "system/paths.hpp"

namespace vesk::update {
namespace {

// Errors of one repository go to standard error after everything printed before them.
template <typename... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
    std::fflush(stdout);
    fmt::print(stderr, format, std::forward<Args>(args)...);
}

void report_unable(std::string_view repository, std::string_view why) {
    report("ERROR: Unable to update repository '{}': {}\n", repository, why);
}

void report_invalid(std::string_view repository, std::string_view why) {
    report("ERROR: Repository '{}' index is invalid or corrupted: {}\n", repository, why);
}

// Adds the installed packages whose available version differs to `upgrades`, once each;
// held packages are not upgrades.
Result<void> collect_upgrades(const commands::Context& context,
                              const std::vector<std::string>& repositories,
                              std::unordered_set<std::string>& upgrades) {
    sqlite3* local_db = context.local_db;
    sqlite3* cache_db = context.cache_db;
    auto installed = store::list_installed(local_db);
    if (!installed) return std::unexpected(installed.error());
    for (const auto& package : *installed) {
        const formats::VersionOrder order = context.settings.version_order;
        auto available = store::find_available_version(cache_db, package.name, repositories, order);
        if (!available || !*available) continue;
        if (!formats::is_upgrade(package.version, **available, order)) continue;
        if (!config::is_held(context.settings, package.name)) upgrades.insert(package.name);
    }
    return {};
}

// A repository before its fetch starts: its entry, or why it is passed over (reported in
// its turn).
struct Prepared {
    std::string entry;
    std::optional<FetchPlan> plan;
    std::vector<std::string> bases;  // the configured base, then its mirrors
    std::optional<std::string> unusable_keys;
};

// Reads the keys and the trust state of each repository, on the main thread, before any
// fetch starts. A repository without keys forgets what it trusted before.
Result<std::vector<Prepared>> prepare(const commands::Context& context,
                                      const std::vector<std::string>& entries,
                                      const std::vector<config::MirrorEntry>& mirrors) {
    const system::Root& root = context.root;
    const std::int64_t now = std::time(nullptr);
    const std::vector<std::string> names = config::repository_names(entries);
    std::vector<Prepared> prepared;
    for (const auto& entry : entries) {
        Prepared& item = prepared.emplace_back(Prepared{entry, std::nullopt, {}, std::nullopt});
        auto repository = config::split_entry(entry);
        if (!repository) continue;
        auto keys = load_trusted_keys(root.at(system::kKeysFolder), repository->name);
        if (!keys) {
            item.unusable_keys = keys.error().message;
            continue;
        }
        std::optional<store::TrustState> trust;
        if (*keys) {
            auto found = store::find_trust(context.local_db, repository->name);
            if (!found) return std::unexpected(found.error());
            trust = std::move(*found);
        }
        auto stored = store::find_validators(context.cache_db, repository->name);
        if (!stored) return std::unexpected(stored.error());
        // A name listed twice shares one row of validators: each entry is then fetched whole,
        // so that the later one still overwrites the earlier one's rows as it always has.
        const bool listed_once = std::ranges::count(names, repository->name) == 1;
        if (!listed_once) stored->reset();
        item.bases = config::bases_of(repository->base_url, mirrors);
        std::shared_ptr<const KeyRing> ring;
        if (*keys) ring = std::make_shared<const KeyRing>(std::move(**keys));
        item.plan = FetchPlan{repository->name,
                              repository->base_url,
                              std::move(ring),
                              std::move(trust),
                              std::move(*stored),
                              now,
                              context.settings.timeout_seconds,
                              false,
                              std::nullopt,
                              nullptr};
        if (auto asked =
                prepare_chunks(context.cache_db, kept_folder(root), *item.plan, listed_once);
            !asked) {
            return std::unexpected(asked.error());
        }
    }
    return prepared;
}

// Updates one repository from its configured base, then from its mirrors in turn while
// attempts fail; nullopt when every base failed (reported with the last failure).
Result<std::optional<std::size_t>> update_one(const Databases& dbs, const FetchPlan& first,
                                              IndexStream& first_stream,
                                              const std::vector<std::string>& bases,
                                              net::FailureTally& tally) {
    // Without keys the repository is unsigned from now on: what it trusted before goes.
    if (!first.keys) {
        if (auto forgotten = store::forget_trust(dbs.local, first.repository); !forgotten) {
            return std::unexpected(forgotten.error());
        }
    }
    FetchPlan plan = first;
    IndexStream* stream = &first_stream;
    // On the heap: g++ 12 at -O3 takes an optional's empty state for uninitialised vectors.
    std::unique_ptr<Fetches> retry;
    std::size_t k = 0;
    for (;;) {
        auto attempt = store_fetched(dbs, plan, *stream);
        if (!attempt) return std::unexpected(attempt.error());
        if (attempt->count) return std::optional(*attempt->count);
        net::count_failure(tally, bases[k]);
        const std::size_t next = net::next_usable(tally, bases, k);
        if (next == bases.size()) {
            if (attempt->invalid) {
                report_invalid(plan.repository, *attempt->failure);
            } else {
                report_unable(plan.repository, *attempt->failure);
            }
            return std::nullopt;
        }
        report("WARN: Unable to update repository '{}' from {}: {}; trying {}\n", plan.repository,
               bases[k], *attempt->failure, bases[next]);
        k = next;
        plan.base_url = bases[k];
        retry.reset();  // its worker is joined before its stream goes
        retry = std::make_unique<Fetches>();
        retry->plans.push_back(plan);
        start_fetches(*retry, 1);
        stream = retry->streams.front().get();
    }
}

}  // namespace

Result<void> update_repositories(const commands::Context& context) {
    sqlite3* cache_db = context.cache_db;
    std::fputs("Updating repositories...\n", stdout);
    auto entries = config::read_repositories(context.root);
    if (!entries) return std::unexpected(entries.error());
    const std::vector<std::string> repositories = config::repository_names(*entries);
    auto mirrors = config::read_mirrors(context.root);
    if (!mirrors) return std::unexpected(mirrors.error());
    auto prepared = prepare(context, *entries, *mirrors);
    if (!prepared) return std::unexpected(prepared.error());

    // Fetched at the same time; stored and reported strictly in configuration order.
    Fetches fetches;
    std::vector<std::size_t> stream_of(prepared->size(), 0);
    for (std::size_t i = 0; i < prepared->size(); ++i) {
        if (!(*prepared)[i].plan) continue;
        stream_of[i] = fetches.plans.size();
        fetches.plans.push_back(std::move(*(*prepared)[i].plan));
    }
    start_fetches(fetches, context.settings.parallel_downloads);

    std::unordered_set<std::string> upgrades;
    net::FailureTally tally;
    for (std::size_t i = 0; i < prepared->size(); ++i) {
        const Prepared& item = (*prepared)[i];
        auto repository = config::split_entry(item.entry);
        if (!repository) {
            report("ERROR: Invalid repository entry '{}': no repository name\n",
                   net::mask_userinfo(item.entry));
            continue;
        }
        if (item.unusable_keys) {
            report_unable(repository->name, *item.unusable_keys);
            continue;
        }
        const std::size_t s = stream_of[i];
        const Databases dbs{context.local_db, cache_db, kept_folder(context.root)};
        auto count = update_one(dbs, fetches.plans[s], *fetches.streams[s], item.bases, tally);
        if (!count) return std::unexpected(count.error());
        if (!*count) continue;
        if (auto collected = collect_upgrades(context, repositories, upgrades); !collected) {
            return collected;
        }
        fmt::print("Updated '{}' repository ({} packages updated)\n", repository->name, **count);
        commands::record(context, fmt::format("updated repository '{}' ({} packages)",
                                              repository->name, **count));
    }
    if (!upgrades.empty()) {
        fmt::print("INFO: {} packages updates are available. Run 'vesk upgrade'\n",
                   upgrades.size());
    }
    return {};
}

}  // namespace vesk::update
