#include "commands/update/attempt.hpp"

#include <string_view>

#include "base/sha256.hpp"
#include "commands/update/chunk_fetch.hpp"
#include "commands/update/chunked.hpp"
#include "commands/update/index.hpp"
#include "commands/update/kept_index.hpp"
#include "commands/update/store.hpp"
#include "commands/update/verify.hpp"
#include "net/http.hpp"
#include "store/chunk_state.hpp"
#include "store/index_validators.hpp"
#include "store/trust.hpp"

namespace vesk::update {
namespace {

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
        cache_db,
        store::ChunkState{plan.repository, std::move(index_sha256),
                          list ? plan.base_url : std::string(), list ? list->etag : std::string(),
                          list ? list->last_modified : std::string(), no_chunks});
}

// Keeps a whole index with its chunk list, for the next update; returns the digest it was
// kept under, empty when it was not, and sets `used` to the list when it was kept with it.
// Keeping only saves later downloads: failing at it makes the next update a full one.
std::string keep_whole(const Databases& dbs, const FetchPlan& plan, std::string_view index,
                       const FetchedList& list, const FetchedList*& used) {
    used = nullptr;
    if (!lists_each_name_once(index)) return {};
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
    if (list && index.size() >= kMinChunkedIndexSize)
        digest = keep_whole(dbs, plan, index, *list, used);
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
        return store_whole(
            dbs, plan,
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

}  // namespace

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

}  // namespace vesk::update
