#include "commands/update/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_set>

#include "base/sha256.hpp"
#include "commands/history.hpp"
#include "commands/update/chunk_fetch.hpp"
#include "commands/update/chunked.hpp"
#include "commands/update/fetch.hpp"
#include "commands/update/index.hpp"
#include "commands/update/keys.hpp"
#include "commands/update/store.hpp"
#include "commands/update/verify.hpp"
#include "config/mirrors.hpp"
#include "config/repositories.hpp"
#include "net/failover.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "store/cache_db.hpp"
#include "store/chunk_state.hpp"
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
        if (auto asked = prepare_chunks(context.cache_db, kept_folder(root), *item.plan,
                                        listed_once);
            !asked) {
            return std::unexpected(asked.error());
        }
    }
    return prepared;
}

// The cache takes the rows; the local database, which an emptied cache leaves alone, the
// trust state.
struct Databases {
    sqlite3* local;
    sqlite3* cache;
    std::string kept_folder;  // where indexes are kept for updates by the chunk
};

// How one attempt at a repository's index ended.
struct Attempt {
    std::optional<std::size_t> count;    // stored, or unchanged: the number to print
    std::optional<std::string> failure;  // why this base failed, on one line
    bool invalid = false;                // the failure is an index that does not parse
};

Attempt failed(std::string why, bool invalid = false) {
    return Attempt{std::nullopt, std::move(why), invalid};
}

// Notes where the stored rows came from and what the server said of them, for the next
// update's conditional request.
Result<void> remember(sqlite3* cache_db, const FetchPlan& plan, std::string etag,
                      std::string last_modified, std::size_t count) {
    return store::store_validators(
        cache_db, store::IndexValidators{
                      plan.repository, plan.base_url, std::string(first_document(plan)),
                      std::move(etag), std::move(last_modified), static_cast<std::int64_t>(count)});
}

// The unsigned index listed a name twice: fetched again and read whole, so that the later
// list replaces the earlier one exactly as it always has.
Result<Attempt> update_whole(sqlite3* cache_db, const FetchPlan& plan) {
    auto response = net::http_get(index_address(plan.base_url), plan.timeout_seconds);
    if (!response) return failed(response.error().message);
    auto index = read_index([&body = response->body](char* buffer, std::size_t capacity) {
        return body.read(buffer, capacity);
    });
    if (!index) return failed(index.error().message, true);
    auto count = store_index(cache_db, *index, plan.repository);
    if (!count) return std::unexpected(count.error());
    auto validators = net::stable_validators(response->headers);
    if (auto noted = remember(cache_db, plan, std::move(validators.etag),
                              std::move(validators.last_modified), *count);
        !noted) {
        return std::unexpected(noted.error());
    }
    return Attempt{*count, std::nullopt, false};
}

bool same_trust(const store::TrustState& a, const store::TrustState& b) {
    return a.key_id == b.key_id && a.serial == b.serial && a.created == b.created &&
           a.expires == b.expires && a.index_sha256 == b.index_sha256;
}

// A newer signature of the very index stored: the rows stay, the trust state moves on. The
// same signature again writes nothing.
Result<Attempt> keep_rows(const Databases& dbs, const FetchPlan& plan, const IndexStream& stream,
                          const store::TrustState& trust,
                          const std::optional<store::TrustState>& current) {
    const store::IndexValidators& stored = *plan.stored;
    if (!current || !same_trust(*current, trust)) {
        if (auto kept = store::store_trust(dbs.local, trust); !kept) {
            return std::unexpected(kept.error());
        }
    }
    if (stored.base_url != plan.base_url || stored.etag != stream.etag ||
        stored.last_modified != stream.last_modified) {
        if (auto noted = remember(dbs.cache, plan, stream.etag, stream.last_modified,
                                  static_cast<std::size_t>(stored.count));
            !noted) {
            return std::unexpected(noted.error());
        }
    }
    return Attempt{static_cast<std::size_t>(stored.count), std::nullopt, false};
}

// Notes what the next update needs to go by the chunk: the digest of the index kept (empty:
// none), the validators of its list, and whether the repository has no list.
Result<void> note_chunks(sqlite3* cache_db, const FetchPlan& plan, std::string index_sha256,
                         const FetchedList* list, bool no_chunks) {
    return store::store_chunk_state(
        cache_db, store::ChunkState{plan.repository, std::move(index_sha256),
                                    list ? plan.base_url : std::string(),
                                    list ? list->etag : std::string(),
                                    list ? list->last_modified : std::string(), no_chunks});
}

// Keeps a whole index with its chunk list, for the next update; returns the digest it was
// kept under, empty when it was not, and sets `used` to the list when it was kept with it.
// Keeping only saves later downloads: failing at it makes the next update a full one.
std::string keep_whole(const Databases& dbs, const FetchPlan& plan, std::string_view index,
                       const FetchedList& list, const FetchedList*& used) {
    used = nullptr;
    std::string digest = sha256_hex(index);
    // A list published a moment before or after its index is not this index's list: the
    // index is kept with a list made here, without validators.
    const bool matches = list.list.index_size == index.size() && list.list.index_sha256 == digest;
    if (!keep_index(dbs.kept_folder, plan.repository, index, matches ? list.text : "")) return {};
    if (matches) used = &list;
    return digest;
}

// After a large index was stored whole: keeps it when the repository has a chunk list (asked
// for now unless it came already), and notes what the next update can reuse.
Result<void> keep_for_chunks(const Databases& dbs, const FetchPlan& plan, std::string_view index,
                             const IndexStream& stream) {
    const FetchedList* list = stream.chunk_list ? &*stream.chunk_list : nullptr;
    bool missing = stream.chunks_missing;
    std::optional<FetchedList> asked;
    if (plan.ask_for_chunks && index.size() >= kMinChunkedIndexSize && !list && !missing) {
        ListAnswer answer = fetch_chunk_list(plan, false, {});
        missing = answer.status == ListStatus::missing;
        if (answer.list) list = &asked.emplace(std::move(*answer.list));
    }
    const FetchedList* used = nullptr;
    std::string digest;
    if (list && index.size() >= kMinChunkedIndexSize) digest = keep_whole(dbs, plan, index, *list, used);
    if (digest.empty()) forget_kept_index(dbs.kept_folder, plan.repository);
    return note_chunks(dbs.cache, plan, std::move(digest), used, missing);
}

// Stores a whole index read from `source` and keeps it when it came with a chunk list.
Result<Attempt> store_whole(const Databases& dbs, const FetchPlan& plan, formats::JsonSource source,
                            const std::optional<store::TrustState>& trust, const std::string& etag,
                            const std::string& last_modified, const IndexStream& stream) {
    sqlite3* cache_db = dbs.cache;
    if (auto forgotten = store::forget_chunk_state(cache_db, plan.repository); !forgotten) {
        return std::unexpected(forgotten.error());
    }
    std::string whole;
    const bool keep = plan.ask_for_chunks;
    auto teed = [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
        auto count = source(buffer, capacity);
        if (count && keep) whole.append(buffer, *count);
        return count;
    };
    auto stored = store_streamed(cache_db, plan.repository, teed, trust.has_value());
    if (!stored) return std::unexpected(stored.error());
    if (stored->repeated_name) return update_whole(cache_db, plan);
    if (stored->invalid) return failed(*stored->invalid, true);
    // Trusted once its rows are committed: a crash in between costs a second download of
    // the same index, never a trust state ahead of the rows.
    if (trust) {
        if (auto kept = store::store_trust(dbs.local, *trust); !kept) {
            return std::unexpected(kept.error());
        }
    }
    if (auto noted = remember(cache_db, plan, etag, last_modified, stored->count); !noted) {
        return std::unexpected(noted.error());
    }
    if (auto kept = keep_for_chunks(dbs, plan, whole, stream); !kept) {
        return std::unexpected(kept.error());
    }
    return Attempt{stored->count, std::nullopt, false};
}

// The index fetched whole again on this thread, after an update by the chunk fell through.
Result<Attempt> store_refetched(const Databases& dbs, const FetchPlan& plan,
                                const IndexStream& stream,
                                const std::optional<store::TrustState>& trust) {
    auto response = net::http_get(index_address(plan.base_url), plan.timeout_seconds);
    if (!response) return failed(response.error().message);
    if (!stream.signature) {
        auto validators = net::stable_validators(response->headers);
        return store_whole(dbs, plan,
                           [&body = response->body](char* buffer, std::size_t capacity) {
                               return body.read(buffer, capacity);
                           },
                           trust, validators.etag, validators.last_modified, stream);
    }
    std::string index;
    char buffer[64 * 1024];
    for (;;) {
        auto count = response->body.read(buffer, sizeof buffer);
        if (!count) return failed(count.error().message);
        if (*count == 0) break;
        index.append(buffer, *count);
        if (index.size() > stream.signature->index_size) break;
    }
    if (auto matches = check_index(index, *stream.signature); !matches) {
        return failed(matches.error().message);
    }
    return store_whole(dbs, plan, formats::json_source_from_string(index), trust, stream.etag,
                       stream.last_modified, stream);
}

// An update by the chunk; falls back to the whole index when anything does not match.
Result<Attempt> store_by_chunks(const Databases& dbs, const FetchPlan& plan,
                                const IndexStream& stream,
                                const std::optional<store::TrustState>& trust) {
    if (auto forgotten = store::forget_chunk_state(dbs.cache, plan.repository); !forgotten) {
        return std::unexpected(forgotten.error());
    }
    const FetchedList& list = *stream.chunk_list;
    const formats::SignatureFile* signature = stream.signature ? &*stream.signature : nullptr;
    auto rebuilt = update_by_chunks(dbs.cache, dbs.kept_folder, plan, list, *stream.missing_chunks,
                                    signature, trust.has_value());
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (!*rebuilt) return store_refetched(dbs, plan, stream, trust);
    if (trust) {
        if (auto kept = store::store_trust(dbs.local, *trust); !kept) {
            return std::unexpected(kept.error());
        }
    }
    const std::size_t count = (*rebuilt)->count;
    if (auto noted = remember(dbs.cache, plan, stream.etag, stream.last_modified, count); !noted) {
        return std::unexpected(noted.error());
    }
    std::string digest = list.list.index_sha256;
    if (!keep_rebuilt(dbs.kept_folder, plan.repository, **rebuilt, list, *stream.missing_chunks)) {
        digest.clear();
    }
    if (auto noted = note_chunks(dbs.cache, plan, std::move(digest), &list, false); !noted) {
        return std::unexpected(noted.error());
    }
    return Attempt{count, std::nullopt, false};
}

// Stores what one attempt fetched; a failure of the attempt is returned, not reported.
Result<Attempt> store_fetched(const Databases& dbs, const FetchPlan& plan, IndexStream& stream) {
    sqlite3* cache_db = dbs.cache;
    wait_started(stream);
    // The list is gone: the kept index is of no more use, and the list is asked for again
    // only once the index changes.
    if (stream.chunks_missing) {
        forget_kept_index(dbs.kept_folder, plan.repository);
        if (auto noted = note_chunks(cache_db, plan, "", nullptr, true); !noted) {
            return std::unexpected(noted.error());
        }
    }
    // Nothing changed: not one byte of the cache is written (but for a list's new validators).
    if (stream.not_modified) {
        if (stream.chunk_list && plan.chunk_state) {
            if (auto noted = note_chunks(cache_db, plan, plan.chunk_state->index_sha256,
                                         &*stream.chunk_list, false);
                !noted) {
                return std::unexpected(noted.error());
            }
        }
        return Attempt{static_cast<std::size_t>(plan.stored->count), {}, false};
    }
    if (stream.failure) return failed(*stream.failure);
    std::optional<store::TrustState> trust;
    if (stream.signature) {
        auto current = store::find_trust(dbs.local, plan.repository);
        if (!current) return std::unexpected(current.error());
        if (auto fresh = check_freshness(*stream.signature, *current, plan.now); !fresh) {
            abandon_stream(stream);
            return failed(fresh.error().message);
        }
        trust = trust_state(plan.repository, *stream.signature);
        if (stream.index_unchanged) return keep_rows(dbs, plan, stream, *trust, *current);
    }
    if (stream.missing_chunks) return store_by_chunks(dbs, plan, stream, trust);
    auto stored = store_whole(
        dbs, plan,
        [&stream](char* buffer, std::size_t capacity) {
            return read_stream(stream, buffer, capacity);
        },
        trust, stream.etag, stream.last_modified, stream);
    abandon_stream(stream);
    return stored;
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
    std::optional<Fetches> retry;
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
        retry.emplace();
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
        auto count = update_one(Databases{context.local_db, cache_db, kept_folder(context.root)}, fetches.plans[s],
                                *fetches.streams[s], item.bases, tally);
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
