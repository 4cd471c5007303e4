/*
 * Fetches indexes on worker threads and hands each to the main thread through its own IndexStream.
 * A worker takes the signed or unsigned path, tries an update by the chunk when a kept list allows
 * it, and otherwise gets the whole index. It publishes the outcome first and any body after it;
 * the main thread calls wait_started, then read_stream until it returns 0 or an error, or
 * abandon_stream to drop the rest. The stream's mutex guards what both sides share, and its one
 * condition variable serves both directions: new data and new room.
 */
#include "commands/update/fetch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "commands/update/chunk_fetch.hpp"
#include "commands/update/verify.hpp"
#include "config/mirrors.hpp"
#include "net/http.hpp"

namespace vesk::update {
namespace {

// The size of one read from the network; it has nothing to do with the chunks of a chunk list.
constexpr std::size_t kChunkSize = 64 * 1024;
// A stream the main thread is not reading yet holds at most this much; its transfer then
// waits, so memory stays bounded however large the indexes are.
constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;

// Sets everything under one lock, so whoever sees `started` also sees the failure or signature. It
// leaves `finished` alone because a body may still follow.
void set_outcome(IndexStream& stream, std::optional<std::string> failure,
                 std::optional<formats::SignatureFile> signature = std::nullopt) {
    std::lock_guard lock(stream.mutex);
    stream.started = true;
    stream.failure = std::move(failure);
    stream.signature = std::move(signature);
    stream.changed.notify_all();
}

// Hands a piece of body to the main thread; false when nobody will read it.
bool push_chunk(IndexStream& stream, std::string chunk, std::stop_token stop) {
    std::unique_lock lock(stream.mutex);
    // The stop token is part of the wait, so a worker held up by a full buffer also wakes when it
    // is asked to stop.
    stream.changed.wait(lock, stop,
                        [&] { return stream.abandoned || stream.buffered < kMaxBuffered; });
    if (stream.abandoned || stop.stop_requested()) return false;
    // Room is tested before the size is added, so one piece may be larger than kMaxBuffered.
    // fetch_signed passes a whole checked index as a single piece this way.
    stream.buffered += chunk.size();
    stream.chunks.push_back(std::move(chunk));
    stream.changed.notify_all();
    return true;
}

// An error set here does not discard pieces already queued: read_stream hands those out first.
void finish(IndexStream& stream, std::optional<Error> error) {
    std::lock_guard lock(stream.mutex);
    stream.finished = true;
    stream.read_error = std::move(error);
    stream.changed.notify_all();
}

// Reads a whole body, failing once it holds more than `limit` bytes.
struct Body {
    // Going over the limit is kept apart from a read error so that the caller can word its own
    // message.
    std::string bytes;
    bool over_limit = false;
};

// With a limit of 1000 and 900 bytes read, the next read asks for at most 101; if all arrive, the
// size is 1001 and over_limit is set. A stop returns the bytes so far as an ordinary result, so
// callers must check the content, as fetch_signed does.
Result<Body> read_body(net::BodyStream& body, std::uint64_t limit, std::stop_token stop) {
    Body out;
    char buffer[kChunkSize];
    while (!stop.stop_requested()) {
        // Never more than one byte past the limit is taken.
        const std::uint64_t wanted =
            std::min<std::uint64_t>(sizeof buffer, limit + 1 - out.bytes.size());
        auto count = body.read(buffer, static_cast<std::size_t>(wanted));
        if (!count) return std::unexpected(count.error());
        if (*count == 0) return out;
        out.bytes.append(buffer, *count);
        if (out.bytes.size() > limit) {
            out.over_limit = true;
            return out;
        }
    }
    return out;
}

// If-None-Match and If-Modified-Since, each that was stored for this very base and file.
std::vector<std::string> conditional_headers(const FetchPlan& plan) {
    std::vector<std::string> headers;
    // The stored validators belong to one document. If the repository has since gained or lost its
    // keys, first_document differs and they would be sent for the wrong file.
    if (!plan.stored || plan.stored->document != first_document(plan) ||
        config::without_trailing_slashes(plan.stored->base_url) !=
            config::without_trailing_slashes(plan.base_url)) {
        return headers;
    }
    // The signature's validators only hold while the trust state they came with does.
    if (plan.keys && !plan.trust) return headers;
    if (!plan.stored->etag.empty()) headers.push_back("If-None-Match: " + plan.stored->etag);
    if (!plan.stored->last_modified.empty()) {
        headers.push_back("If-Modified-Since: " + plan.stored->last_modified);
    }
    return headers;
}

// Must run before set_outcome, so that the validators are in place once the main thread sees
// `started`. For a signed repository they are those of the signature file, not of the index.
void note_validators(IndexStream& stream, const net::Response& response) {
    std::lock_guard lock(stream.mutex);
    auto validators = net::stable_validators(response.headers);
    stream.etag = std::move(validators.etag);
    stream.last_modified = std::move(validators.last_modified);
}

// Sets `started` and `finished` together: there is no body to come, and a read would return 0 at
// once.
void set_not_modified(IndexStream& stream) {
    std::lock_guard lock(stream.mutex);
    stream.not_modified = true;
    stream.started = true;
    stream.finished = true;
    stream.changed.notify_all();
}

// The signature names the very index trusted and stored last time: the rows stay.
bool names_trusted_index(const FetchPlan& plan, const formats::SignatureFile& signature) {
    // Trust alone is not enough: it lives in the local database and survives an emptied cache,
    // while the rows do not. Without `stored` the index has to be fetched again.
    return plan.trust && plan.stored && plan.stored->document == first_document(plan) &&
           signature.index_sha256 == plan.trust->index_sha256;
}

// Asks for the chunk list and for the chunks the kept index lacks: true when the stream's
// outcome is set (nothing changed, or the chunks are there), false when the index is to be
// fetched whole. `expected` is the index the list must name, when known.
bool try_chunks(const FetchPlan& plan, IndexStream& stream, const formats::SignatureFile* expected,
                std::stop_token stop) {
    // Asked unconditionally when a signature names the index, because the list itself is then
    // needed for the comparison below and a 304 would not bring it. Callers must have checked
    // plan.kept_list, which is dereferenced further down.
    ListAnswer answer = fetch_chunk_list(plan, !expected, stop);
    if (answer.status == ListStatus::missing) {
        std::lock_guard lock(stream.mutex);
        stream.chunks_missing = true;
        return false;
    }
    if (answer.status == ListStatus::not_modified) {
        set_not_modified(stream);
        return true;
    }
    if (answer.status != ListStatus::fetched) return false;
    const formats::ChunkList& list = answer.list->list;
    // The list and the signature are separate files and may be from different moments; a list of
    // another index cannot lead to the signed one.
    if (expected &&
        (list.index_size != expected->index_size || list.index_sha256 != expected->index_sha256)) {
        return false;
    }
    const formats::ChunkList& kept = *plan.kept_list;
    // The list file can be new while the index it describes is the one already kept; the rows then
    // stay and no chunk is fetched. With a signature this shortcut is not taken, so the stream is
    // not marked as unmodified.
    const bool same_index =
        !expected && list.index_size == kept.index_size && list.index_sha256 == kept.index_sha256;
    std::optional<std::vector<std::string>> chunks;
    if (!same_index) chunks = fetch_missing_chunks(plan, kept, list, stop);
    {
        // `list` refers into answer.list, so it must not be read after the move. The lock ends
        // with this block because set_not_modified takes the same mutex.
        std::lock_guard lock(stream.mutex);
        stream.chunk_list = std::move(answer.list);
        stream.missing_chunks = std::move(chunks);
    }
    if (same_index) {
        set_not_modified(stream);
        return true;
    }
    // The chunk list stays in the stream even when its chunks could not be had, and the caller
    // goes on to fetch the whole index.
    if (!stream.missing_chunks) return false;
    return true;
}

// Signature first, checked whole, then the index, checked whole before anything reads it.
void fetch_signed(const FetchPlan& plan, IndexStream& stream, std::stop_token stop) {
    const std::string address = index_address(plan.base_url);
    // The conditional request is for the signature only: the signature names its index by digest,
    // so an unchanged signature means an unchanged index.
    auto response =
        net::http_get(address + ".sig", plan.timeout_seconds, conditional_headers(plan));
    if (response && response->status == 304) return set_not_modified(stream);
    if (response) note_validators(stream, *response);
    if (!response) {
        return set_outcome(stream, fmt::format("signature check failed: no signature ({})",
                                               response.error().message));
    }
    auto text = read_body(response->body, formats::kMaxSignatureFileSize, stop);
    if (!text) {
        return set_outcome(
            stream, fmt::format("signature check failed: no signature ({})", text.error().message));
    }
    if (text->over_limit) {
        return set_outcome(stream, fmt::format("signature check failed: malformed signature file "
                                               "(larger than {} bytes)",
                                               formats::kMaxSignatureFileSize));
    }
    auto signature =
        check_signature(text->bytes, *plan.keys, plan.repository, plan.trust, plan.now);
    if (!signature) return set_outcome(stream, signature.error().message);
    if (names_trusted_index(plan, *signature)) {
        {
            // Set before set_outcome, so the flag is already there when the main thread wakes. No
            // body follows; fetch_one marks the stream finished.
            std::lock_guard lock(stream.mutex);
            stream.index_unchanged = true;
        }
        return set_outcome(stream, std::nullopt, std::move(*signature));
    }

    // The size is taken from the checked signature. The unsigned path needs no such test, since
    // prepare_chunks sets a kept list only for an index of at least this size.
    if (plan.kept_list && signature->index_size >= kMinChunkedIndexSize &&
        try_chunks(plan, stream, &*signature, stop)) {
        return set_outcome(stream, std::nullopt, std::move(*signature));
    }
    // Sent without validators: the stored ones belong to the signature, and the index body is
    // needed in any case.
    auto index_response = net::http_get(address, plan.timeout_seconds);
    if (!index_response) return set_outcome(stream, index_response.error().message);
    // The signed size caps what is held in memory. over_limit is not tested here; the bytes go to
    // check_index either way.
    auto index = read_body(index_response->body, signature->index_size, stop);
    if (!index) return set_outcome(stream, index.error().message);
    if (auto matches = check_index(index->bytes, *signature); !matches) {
        return set_outcome(stream, matches.error().message);
    }
    // Published only after check_index has passed, so a mismatch reaches the main thread as a
    // failure and none of the index's bytes do.
    set_outcome(stream, std::nullopt, std::move(*signature));
    push_chunk(stream, std::move(index->bytes), stop);
    finish(stream, std::nullopt);
}

void fetch_unsigned(const FetchPlan& plan, IndexStream& stream, std::stop_token stop) {
    if (plan.kept_list && try_chunks(plan, stream, nullptr, stop)) {
        // When not_modified is set, set_not_modified has already published the outcome.
        if (!stream.not_modified) set_outcome(stream, std::nullopt);
        return;
    }
    auto response = net::http_get(index_address(plan.base_url), plan.timeout_seconds,
                                  conditional_headers(plan));
    if (!response) return set_outcome(stream, response.error().message);
    if (response->status == 304) return set_not_modified(stream);
    note_validators(stream, *response);
    // Published before the body is read, so the main thread can consume it while the transfer
    // runs. A read that fails from here on is reported through finish, not as a failure of the
    // outcome.
    set_outcome(stream, std::nullopt);
    for (;;) {
        // Each piece needs a string of its own, since it is moved into the queue.
        std::string chunk(kChunkSize, '\0');
        auto count = response->body.read(chunk.data(), chunk.size());
        if (!count) return finish(stream, std::move(count.error()));
        if (*count == 0) return finish(stream, std::nullopt);
        chunk.resize(*count);
        if (!push_chunk(stream, std::move(chunk), stop)) return finish(stream, std::nullopt);
    }
}

void fetch_one(const FetchPlan& plan, IndexStream& stream, std::stop_token stop) {
    if (plan.keys) {
        fetch_signed(plan, stream, stop);
    } else {
        fetch_unsigned(plan, stream, stop);
    }
    // Whatever ended the fetch, the main thread must not wait for more.
    std::lock_guard lock(stream.mutex);
    // Several paths set only the outcome, such as a failure, an unchanged signed index or an
    // update by the chunk. Without `finished` a read_stream on them would wait forever. Setting it
    // again after finish changes nothing.
    stream.started = true;
    stream.finished = true;
    stream.changed.notify_all();
}

}  // namespace

std::string index_address(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}/index.json", base_url);
}

// The file whose validators stand for the whole repository: the signature when there are keys,
// otherwise the index itself.
std::string_view first_document(const FetchPlan& plan) {
    return plan.keys ? "index.json.sig" : "index.json";
}

void start_fetches(Fetches& fetches, std::size_t limit) {
    // All streams are made before the first worker starts, because the workers index this vector
    // and it must not grow under them.
    for (std::size_t i = 0; i < fetches.plans.size(); ++i) {
        fetches.streams.push_back(std::make_unique<IndexStream>());
    }
    // Workers take the plans in order, so a stream the main thread waits for is always being
    // fetched already or done.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    // Three plans with a limit of 8 start three workers.
    const std::size_t workers = std::min(limit, fetches.plans.size());
    for (std::size_t w = 0; w < workers; ++w) {
        // `next` is captured by value, so the shared counter outlives this function. `fetches` is
        // captured by reference and must stay where it is until the workers have ended.
        fetches.workers.emplace_back([&fetches, next](std::stop_token stop) {
            for (;;) {
                // The atomic increment gives each index to one worker only.
                const std::size_t i = next->fetch_add(1);
                if (i >= fetches.plans.size() || stop.stop_requested()) return;
                fetch_one(fetches.plans[i], *fetches.streams[i], stop);
            }
        });
    }
}

void wait_started(IndexStream& stream) {
    std::unique_lock lock(stream.mutex);
    stream.changed.wait(lock, [&] { return stream.started; });
}

// Returns 0 only at the end of the stream, so `capacity` must not be 0. A read error is reported
// once the queued pieces are used up.
Result<std::size_t> read_stream(IndexStream& stream, char* buffer, std::size_t capacity) {
    std::unique_lock lock(stream.mutex);
    stream.changed.wait(lock, [&] { return !stream.chunks.empty() || stream.finished; });
    if (stream.chunks.empty()) {
        if (stream.read_error) return std::unexpected(*stream.read_error);
        return 0;
    }
    const std::string& front = stream.chunks.front();
    // Takes from the front piece only, so a read may return less than asked: a piece of 65536
    // bytes read with capacity 40000 gives 40000, then 25536.
    const std::size_t n = std::min(capacity, front.size() - stream.front_offset);
    std::memcpy(buffer, front.data() + stream.front_offset, n);
    stream.front_offset += n;
    if (stream.front_offset == front.size()) {
        stream.chunks.pop_front();
        stream.front_offset = 0;
    }
    // Gives the room back as bytes are copied, and the notify below wakes a worker waiting in
    // push_chunk.
    stream.buffered -= n;
    stream.changed.notify_all();
    return n;
}

// Frees what is queued and wakes a worker waiting for room; its push_chunk then returns false and
// the transfer ends early.
void abandon_stream(IndexStream& stream) {
    std::lock_guard lock(stream.mutex);
    stream.abandoned = true;
    stream.chunks.clear();
    stream.front_offset = 0;
    stream.buffered = 0;
    stream.changed.notify_all();
}

}  // namespace vesk::update
