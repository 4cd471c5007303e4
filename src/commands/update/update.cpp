#include "commands/update/update.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_set>

#include "commands/update/fetch.hpp"
#include "commands/update/index.hpp"
#include "commands/update/keys.hpp"
#include "commands/update/store.hpp"
#include "commands/update/verify.hpp"
#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"
#include "util/history.hpp"
#include "util/network/http.hpp"
#include "util/config/repositories.hpp"
#include "util/network/url.hpp"
#include "util/paths.hpp"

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
Result<void> collect_upgrades(const Context& context, const std::vector<std::string>& repositories,
                              std::unordered_set<std::string>& upgrades) {
    sqlite3* local_db = context.local_db;
    sqlite3* cache_db = context.cache_db;
    auto installed = db::list_installed(local_db);
    if (!installed) return std::unexpected(installed.error());
    for (const auto& package : *installed) {
        auto available = db::find_available_version(cache_db, package.name, repositories);
        if (!available || !*available) continue;
        if (**available == package.version) continue;
        if (!config::is_held(context.settings, package.name)) upgrades.insert(package.name);
    }
    return {};
}

// A repository before its fetch starts: its entry, or why it is passed over (reported in
// its turn).
struct Prepared {
    std::string entry;
    std::optional<FetchPlan> plan;
    std::optional<std::string> unusable_keys;
};

// Reads the keys and the trust state of each repository, on the main thread, before any
// fetch starts. A repository without keys forgets what it trusted before.
Result<std::vector<Prepared>> prepare(sqlite3* cache_db, const paths::Root& root,
                                      const std::vector<std::string>& entries) {
    const std::int64_t now = std::time(nullptr);
    std::vector<Prepared> prepared;
    for (const auto& entry : entries) {
        Prepared& item = prepared.emplace_back(Prepared{entry, std::nullopt, std::nullopt});
        auto repository = config::split_entry(entry);
        if (!repository) continue;
        auto keys = load_trusted_keys(root.at(paths::kKeysFolder), repository->name);
        if (!keys) {
            item.unusable_keys = keys.error().message;
            continue;
        }
        std::optional<db::TrustState> trust;
        if (*keys) {
            auto found = db::find_trust(cache_db, repository->name);
            if (!found) return std::unexpected(found.error());
            trust = std::move(*found);
        }
        item.plan = FetchPlan{repository->name, repository->base_url, std::move(*keys),
                              std::move(trust), now};
    }
    return prepared;
}

// The unsigned index listed a name twice: fetched again and read whole, so that the later
// list replaces the earlier one exactly as it always has.
Result<std::optional<std::size_t>> update_whole(sqlite3* cache_db, const FetchPlan& plan) {
    auto response = net::http_get(index_address(plan.base_url));
    if (!response) {
        report_unable(plan.repository, response.error().message);
        return std::nullopt;
    }
    auto index = read_index([&body = response->body](char* buffer, std::size_t capacity) {
        return body.read(buffer, capacity);
    });
    if (!index) {
        report_invalid(plan.repository, index.error().message);
        return std::nullopt;
    }
    auto count = store_index(cache_db, *index, plan.repository);
    if (!count) return std::unexpected(count.error());
    return std::optional(*count);
}

// Stores one fetched repository; nullopt when it was reported as failed.
Result<std::optional<std::size_t>> store_fetched(sqlite3* cache_db, const FetchPlan& plan,
                                                 IndexStream& stream) {
    // Without keys the repository is unsigned from now on: what it trusted before goes.
    if (!plan.keys) {
        if (auto forgotten = db::forget_trust(cache_db, plan.repository); !forgotten) {
            return std::unexpected(forgotten.error());
        }
    }
    wait_started(stream);
    if (stream.failure) {
        report_unable(plan.repository, *stream.failure);
        return std::nullopt;
    }
    std::optional<db::TrustState> trust;
    if (stream.signature) {
        auto current = db::find_trust(cache_db, plan.repository);
        if (!current) return std::unexpected(current.error());
        if (auto fresh = check_freshness(*stream.signature, *current, plan.now); !fresh) {
            abandon_stream(stream);
            report_unable(plan.repository, fresh.error().message);
            return std::nullopt;
        }
        trust = trust_state(plan.repository, *stream.signature);
    }
    auto stored = store_streamed(
        cache_db, plan.repository,
        [&stream](char* buffer, std::size_t capacity) {
            return read_stream(stream, buffer, capacity);
        },
        trust);
    abandon_stream(stream);
    if (!stored) return std::unexpected(stored.error());
    if (stored->repeated_name) return update_whole(cache_db, plan);
    if (stored->invalid) {
        report_invalid(plan.repository, *stored->invalid);
        return std::nullopt;
    }
    return std::optional(stored->count);
}

}  // namespace

Result<void> update_repositories(const Context& context) {
    sqlite3* cache_db = context.cache_db;
    std::fputs("Updating repositories...\n", stdout);
    auto entries = config::read_repositories(context.root);
    if (!entries) return std::unexpected(entries.error());
    const std::vector<std::string> repositories = config::repository_names(*entries);
    auto prepared = prepare(cache_db, context.root, *entries);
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
        auto count = store_fetched(cache_db, fetches.plans[s], *fetches.streams[s]);
        if (!count) return std::unexpected(count.error());
        if (!*count) continue;
        if (auto collected = collect_upgrades(context, repositories, upgrades);
            !collected) {
            return collected;
        }
        fmt::print("Updated '{}' repository ({} packages updated)\n", repository->name, **count);
        history::record(context, fmt::format("updated repository '{}' ({} packages)",
                                             repository->name, **count));
    }
    if (!upgrades.empty()) {
        fmt::print("INFO: {} packages updates are available. Run 'vesk upgrade'\n",
                   upgrades.size());
    }
    return {};
}

}  // namespace vesk::update
