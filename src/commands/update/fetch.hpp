#pragma once
// Fetching the indexes of several repositories at the same time, each handed to the main
// thread as a stream it reads in repository order.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "commands/update/keys.hpp"
#include "formats/chunk_list.hpp"
#include "formats/signature.hpp"
#include "store/cache_db.hpp"
#include "store/chunk_state.hpp"
#include "store/index_validators.hpp"
#include "store/trust.hpp"

namespace vesk::update {

/// What one repository's fetch needs, prepared on the main thread.
struct FetchPlan {
    std::string repository;
    std::string base_url;                 // of this attempt: the configured one or a mirror's
    std::shared_ptr<const KeyRing> keys;  // set: the repository is signed (shared by attempts)
    std::optional<store::TrustState> trust;
    std::optional<store::IndexValidators> stored;  // of the last full update, from any base
    std::int64_t now = 0;
    unsigned timeout_seconds = 0;  // a transfer gives up after this long without a byte
    bool ask_for_chunks = false;   // a large index's chunk list is to be asked for
    std::optional<store::ChunkState> chunk_state;
    // Set: the kept index can be reused, and the chunk list is asked for before the index.
    std::shared_ptr<const formats::ChunkList> kept_list;
};

/// A repository's chunk list as fetched, with its validators.
struct FetchedList {
    formats::ChunkList list;
    std::string text;
    std::string etag;
    std::string last_modified;
};

/// The index of one repository on its way from a fetching thread to the main thread.
struct IndexStream {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool started = false;                             // the outcome below is known
    std::optional<std::string> failure;               // the repository's error text
    std::optional<formats::SignatureFile> signature;  // a verified signed index
    bool not_modified = false;     // a 304 answer: nothing changed since the stored update
    bool index_unchanged = false;  // the verified signature names the trusted index
    std::string etag;              // validators of the answer (index, or signature first)
    std::string last_modified;
    std::deque<std::string> chunks;  // body bytes not read yet
    std::size_t front_offset = 0;    // bytes of the first chunk already read
    std::size_t buffered = 0;
    bool finished = false;                                   // no more chunks will come
    std::optional<Error> read_error;                         // the body ended in this error
    bool abandoned = false;                                  // the main thread reads no more of it
    bool chunks_missing = false;                             // the chunk list was answered 404
    std::optional<FetchedList> chunk_list;                   // fetched before the index
    std::optional<std::vector<std::string>> missing_chunks;  // set: rebuild from the kept index
};

/// The fetching threads and the streams they fill, one per plan, in plan order.
struct Fetches {
    std::vector<FetchPlan> plans;
    std::vector<std::unique_ptr<IndexStream>> streams;
    std::vector<std::jthread> workers;  // declared last: joined before the streams go
};

/// Starts fetching every plan's index, at most `limit` at once, in plan order.
void start_fetches(Fetches& fetches, std::size_t limit);

/// Waits until the outcome of `stream` is known.
void wait_started(IndexStream& stream);

/// Copies up to `capacity` body bytes: their count, 0 at the end, or the body's read error.
Result<std::size_t> read_stream(IndexStream& stream, char* buffer, std::size_t capacity);

/// Tells the fetching thread to stop filling `stream`.
void abandon_stream(IndexStream& stream);

/// "{base}/index.json" and "{base}/index.json.sig", trailing "/" of the base removed.
std::string index_address(std::string_view base_url);

/// The file the first request of `plan` asks for: "index.json" or "index.json.sig".
std::string_view first_document(const FetchPlan& plan);

}  // namespace vesk::update
