#pragma once
// The fetching thread's part of an update by the chunk: the repository's chunk list, then the
// chunks the kept index lacks, fetched from the index with range requests.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/update/fetch.hpp"
#include "formats/chunk_list.hpp"

namespace vesk::update {

/// Smaller indexes are always fetched whole, and their list never asked for: a chunked update
/// would save a few KiB for a second request, and a repository without a list would pay a
/// request for its 404 after every change.
inline constexpr std::uint64_t kMinChunkedIndexSize = 256 * 1024;

/// How asking for the chunk list ended.
enum class ListStatus { not_modified, fetched, missing, failed };

struct ListAnswer {
    ListStatus status = ListStatus::failed;
    std::optional<FetchedList> list;  // when fetched
};

/// GETs "{base}/index.chunks", with the stored validators of the list when `conditional`; a
/// 404 is `missing`, any other failure or a list that does not read `failed`.
ListAnswer fetch_chunk_list(const FetchPlan& plan, bool conditional, std::stop_token stop);

/// The bytes of each chunk of `list` that `kept` lacks (empty for the others), fetched from
/// the index with range requests and each checked against its digest; nullopt when more than
/// half the index is missing or any answer is not the exact ranges asked for.
std::optional<std::vector<std::string>> fetch_missing_chunks(const FetchPlan& plan,
                                                             const formats::ChunkList& kept,
                                                             const formats::ChunkList& list,
                                                             std::stop_token stop);

/// "{base}/index.chunks", trailing "/" of the base removed.
std::string chunk_list_address(std::string_view base_url);

}  // namespace vesk::update
