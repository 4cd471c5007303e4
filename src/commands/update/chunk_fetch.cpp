/*
 * Gets a repository's chunk list and then, with range requests, the index bytes that a kept index
 * lacks. The list from fetch_chunk_list goes with the kept one into fetch_missing_chunks, which
 * joins missing chunks into ranges, asks for them in batches through fetch_ranges and cuts the
 * answers back into chunks. Parsing is strict: an answer that differs from what was asked for
 * becomes nullopt, false or a failed status, and the index can then be fetched whole. No state is
 * kept between calls.
 */
#include "commands/update/chunk_fetch.hpp"

#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

#include "base/sha256.hpp"
#include "config/mirrors.hpp"
#include "net/http.hpp"

namespace vesk::update {
namespace {

// Ranges per request: nginx reads a request line or header of at most 8 KiB by default, and
// a range takes up to 24 bytes of it.
constexpr std::size_t kRangesPerRequest = 256;
// What a multipart answer may add to each range, and to the whole, beyond the bytes asked for.
constexpr std::size_t kPartOverhead = 512;
constexpr std::size_t kBodyOverhead = 4096;

// A span of bytes counted from the start of the index. HTTP names the last byte inclusively, so
// "100-149" is offset 100, length 50.
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Reads the whole body, failing past `limit` bytes.
std::optional<std::string> read_all(net::BodyStream& body, std::size_t limit,
                                    std::stop_token stop) {
    std::string out;
    char buffer[64 * 1024];
    while (!stop.stop_requested()) {
        auto count = body.read(buffer, sizeof buffer);
        if (!count) return std::nullopt;
        if (*count == 0) return out;
        out.append(buffer, *count);
        // Tested after the append, so `out` can pass the limit by up to one buffer before the body
        // is refused.
        if (out.size() > limit) return std::nullopt;
    }
    // A stop ends like a read error, so a body cut short is not taken for a whole one.
    return std::nullopt;
}

// The whole text must be one decimal number: from_chars stops at the first other character, so the
// `end` test refuses "12x", and a value too large for 64 bits comes back as an error.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "bytes FIRST-LAST/TOTAL" as a range of an index of `total` bytes.
std::optional<Range> content_range(std::string_view value, std::uint64_t total) {
    constexpr std::string_view kBytes = "bytes ";
    if (!value.starts_with(kBytes)) return std::nullopt;
    value.remove_prefix(kBytes.size());
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    // With the slash known to follow the dash, the length `slash - dash - 1` below cannot wrap
    // around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    auto first = number(value.substr(0, dash));
    auto last = number(value.substr(dash + 1, slash - dash - 1));
    auto size = number(value.substr(slash + 1));
    // A total of "*", which HTTP allows for an unknown size, fails in number() and is refused.
    // With `total` 1000, "bytes 100-149/1000" gives offset 100 and length 149 - 100 + 1 = 50.
    if (!first || !last || !size || *size != total || *last < *first) return std::nullopt;
    return Range{*first, *last - *first + 1};
}

// Only `a` is lowered, so `b` must be given in lower case. The cast matters because std::tolower
// is undefined for negative char values.
bool equals_lower(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// The parts of a multipart/byteranges body, each with the range it says it holds.
struct Part {
    // The range is the part's own claim, compared with the request in fetch_ranges. `bytes` points
    // into the response body and is valid only while that string lives.
    Range range;
    std::string_view bytes;
};

// Goes from delimiter to delimiter, stepping over each part's bytes by the length its
// Content-Range declares. Index bytes that happen to look like a delimiter therefore do not end a
// part early. The parts are returned only once the closing "--boundary--" is reached, so a
// truncated body gives nullopt.
std::optional<std::vector<Part>> multipart_parts(std::string_view body, std::string_view boundary,
                                                 std::uint64_t total) {
    const std::string delimiter = fmt::format("--{}", boundary);
    std::vector<Part> parts;
    std::size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") return parts;
        if (body.substr(at, 2) != "\r\n") return std::nullopt;
        // The search starts at the line break that ends the delimiter line, so a part without
        // headers gives head_end == at; the header loop then does not run and the empty `range` is
        // refused below.
        const std::size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) return std::nullopt;
        std::optional<Range> range;
        // The bound takes in the line break at head_end, so the search for the end of a line
        // succeeds for the last header too.
        for (std::size_t line = at + 2; line < head_end + 2;) {
            const std::size_t end = body.find("\r\n", line);
            const std::string_view header = body.substr(line, end - line);
            const std::size_t colon = header.find(':');
            if (colon != std::string_view::npos &&
                equals_lower(header.substr(0, colon), "content-range")) {
                std::string_view value = header.substr(colon + 1);
                while (value.starts_with(' ')) value.remove_prefix(1);
                range = content_range(value, total);
            }
            line = end + 2;
        }
        at = head_end + 4;
        // `at` is at most body.size() here, so the subtraction cannot wrap. Without this test
        // substr would quietly return a shorter part than declared.
        if (!range || body.size() - at < range->length) return std::nullopt;
        parts.push_back(Part{*range, body.substr(at, range->length)});
        at += range->length;
        // The line break before a delimiter belongs to the delimiter, not to the part's bytes.
        if (body.substr(at, 2) != "\r\n") return std::nullopt;
        at = body.find(delimiter, at);
    }
    return std::nullopt;  // no closing delimiter
}

// The parts of a 206 answer, one or many.
std::optional<std::vector<Part>> answer_parts(const net::Response& response, std::string_view body,
                                              std::uint64_t total) {
    const std::string type = net::find_header(response.headers, "Content-Type").value_or("");
    constexpr std::string_view kMultipart = "multipart/byteranges";
    if (type.starts_with(kMultipart)) {
        const std::size_t at = type.find("boundary=");
        if (at == std::string::npos) return std::nullopt;
        // Skips the 9 characters of "boundary=". The view points into `type`, which outlives the
        // call below; the parts returned point into `body` instead.
        std::string_view boundary = std::string_view(type).substr(at + 9);
        boundary = boundary.substr(0, boundary.find(';'));
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
            boundary = boundary.substr(1, boundary.size() - 2);
        }
        return multipart_parts(body, boundary, total);
    }
    auto range =
        content_range(net::find_header(response.headers, "Content-Range").value_or(""), total);
    // A single range must account for the whole body, so an answer cut short is refused here.
    if (!range || range->length != body.size()) return std::nullopt;
    return std::vector<Part>{Part{*range, body}};
}

// Fetches `ranges` of the index in one request into `out` (by offset into the index).
bool fetch_ranges(const FetchPlan& plan, std::span<const Range> ranges, std::uint64_t total,
                  std::vector<std::pair<std::uint64_t, std::string>>& out, std::stop_token stop) {
    // Ranges {0, 100} and {500, 50} become "Range: bytes=0-99,500-549". `wanted` grows along with
    // them and caps how much of the answer is read.
    std::string header = "Range: bytes=";
    std::size_t wanted = kBodyOverhead;
    for (const Range& range : ranges) {
        if (&range != ranges.data()) header += ',';
        header += fmt::format("{}-{}", range.offset, range.offset + range.length - 1);
        wanted += range.length + kPartOverhead;
    }
    auto response = net::http_get(index_address(plan.base_url), plan.timeout_seconds, {header});
    // A 200 means the server ignored the ranges and is sending the whole index, so it is refused
    // before its body is read.
    if (!response || response->status != 206) return false;
    auto body = read_all(response->body, wanted, stop);
    if (!body) return false;
    auto parts = answer_parts(*response, *body, total);
    if (!parts || parts->size() != ranges.size()) return false;
    // Each part must be exactly the range asked for in its place; a server may merge or
    // reorder ranges, and then the update is made whole instead.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const Range& got = (*parts)[i].range;
        if (got.offset != ranges[i].offset || got.length != ranges[i].length) return false;
        // Copied, since the part points into `body`, which ends with this call. On a later
        // mismatch `out` keeps the parts already added, and the caller drops them all.
        out.emplace_back(got.offset, std::string((*parts)[i].bytes));
    }
    return true;
}

// Validators mean something only to the server that issued them, so they are sent only when the
// stored state came from the same base, trailing slashes aside. An empty result makes the request
// unconditional.
std::vector<std::string> conditional_list_headers(const FetchPlan& plan) {
    std::vector<std::string> headers;
    if (!plan.chunk_state || config::without_trailing_slashes(plan.chunk_state->base_url) !=
                                 config::without_trailing_slashes(plan.base_url)) {
        return headers;
    }
    if (!plan.chunk_state->etag.empty()) {
        headers.push_back("If-None-Match: " + plan.chunk_state->etag);
    }
    if (!plan.chunk_state->last_modified.empty()) {
        headers.push_back("If-Modified-Since: " + plan.chunk_state->last_modified);
    }
    return headers;
}

}  // namespace

std::string chunk_list_address(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}/index.chunks", base_url);
}

ListAnswer fetch_chunk_list(const FetchPlan& plan, bool conditional, std::stop_token stop) {
    const std::vector<std::string> headers =
        conditional ? conditional_list_headers(plan) : std::vector<std::string>{};
    auto response = net::http_get(chunk_list_address(plan.base_url), plan.timeout_seconds, headers);
    if (!response) {
        // A 404 arrives as an error and is recognised by its message, so this text must stay the
        // same as the one net::http_get produces.
        const bool missing = response.error().message == "http status: 404";
        return ListAnswer{missing ? ListStatus::missing : ListStatus::failed, std::nullopt};
    }
    if (response->status == 304) return ListAnswer{ListStatus::not_modified, std::nullopt};
    if (response->status != 200) return ListAnswer{};
    auto text = read_all(response->body, formats::kMaxChunkListSize, stop);
    if (!text) return ListAnswer{};
    auto list = formats::read_chunk_list(*text);
    if (!list) return ListAnswer{};
    auto validators = net::stable_validators(response->headers);
    // The raw text travels with the parsed list because keep_rebuilt writes it out beside the
    // index.
    return ListAnswer{ListStatus::fetched,
                      FetchedList{std::move(*list), std::move(*text), std::move(validators.etag),
                                  std::move(validators.last_modified)}};
}

// Two passes over `list` must agree on which chunks are missing, so both ask `have`. The first
// builds the ranges, the second takes each chunk out of what was fetched. When nothing is missing
// no request is made and every string is empty.
std::optional<std::vector<std::string>> fetch_missing_chunks(const FetchPlan& plan,
                                                             const formats::ChunkList& kept,
                                                             const formats::ChunkList& list,
                                                             std::stop_token stop) {
    std::unordered_set<std::string_view> have;
    for (const auto& chunk : kept.chunks) have.insert(chunk.sha256);
    // Neighbouring missing chunks go in one range.
    std::vector<Range> ranges;
    // Chunks lie end to end in the index, so the running sum of their lengths is where the next
    // one starts.
    std::uint64_t offset = 0;
    std::uint64_t missing = 0;
    for (const auto& chunk : list.chunks) {
        if (!have.contains(chunk.sha256)) {
            // With lengths 100, 50 and 70 and the first two missing, the second starts at 0 + 100,
            // so the range grows to {0, 150} instead of a new one being added.
            if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset) {
                ranges.back().length += chunk.length;
            } else {
                ranges.push_back(Range{offset, chunk.length});
            }
            missing += chunk.length;
        }
        offset += chunk.length;
    }
    // Exactly half still goes by ranges: of 1000 bytes, 500 missing passes and 501 does not.
    if (missing * 2 > list.index_size) return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::string>> fetched;
    // 600 ranges go out as requests of 256, 256 and 88. One failed request gives up the whole
    // attempt.
    for (std::size_t i = 0; i < ranges.size(); i += kRangesPerRequest) {
        const std::size_t n = std::min(kRangesPerRequest, ranges.size() - i);
        if (!fetch_ranges(plan, std::span(ranges).subspan(i, n), list.index_size, fetched, stop)) {
            return std::nullopt;
        }
    }
    // Cut the fetched ranges back into chunks, each checked against the list.
    std::vector<std::string> chunks(list.chunks.size());
    // Only moves forward: the fetched ranges and the chunks are both in index order.
    std::size_t next = 0;
    offset = 0;
    for (std::size_t c = 0; c < list.chunks.size(); ++c) {
        const auto& chunk = list.chunks[c];
        if (!have.contains(chunk.sha256)) {
            while (next < fetched.size() &&
                   fetched[next].first + fetched[next].second.size() <= offset) {
                ++next;
            }
            if (next == fetched.size()) return std::nullopt;
            // One range can hold several chunks, so the chunk is cut at its distance from the
            // range's start: a chunk at 100 in a range from 0 begins at byte 100.
            const std::string_view bytes = std::string_view(fetched[next].second)
                                               .substr(offset - fetched[next].first, chunk.length);
            if (bytes.size() != chunk.length || sha256_hex(bytes) != chunk.sha256) {
                return std::nullopt;
            }
            // Chunks the kept index has stay empty strings, which is how rebuild() knows to take
            // them from the kept frames.
            chunks[c] = std::string(bytes);
        }
        offset += chunk.length;
    }
    return chunks;
}

}  // namespace vesk::update
