/*
 * Converts chunk lists between text and structs, and computes the list for an index. One
 * hand-written scanner walks the outer object of the index and hands out each entry as a name view
 * with byte offsets; scanning, cutting and hashing all build on it. Whether a cut follows an entry
 * depends on its name alone, so changing an entry's value moves no cut. The entries point into the
 * caller's text, which must outlive them.
 */
#include "formats/chunk_list.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/sha256.hpp"

namespace vesk::formats {
namespace {

// A cut after two entries in 21 (10.5 on average): about 4 KiB of a large index's entries.
// The list, fetched whole whenever the index changes, costs some 40 compressed bytes a chunk;
// smaller chunks make it too long against a one-package change, larger ones fetch too many
// unchanged bytes around changes scattered over the index.
constexpr std::uint64_t kCutModulus = 21;
constexpr std::uint64_t kCutBelow = 2;
// Numbers past this do not fit a double exactly and no index is this large.
constexpr std::uint64_t kMaxNumber = (std::uint64_t{1} << 53) - 1;

// Uppercase digits are refused, so a digest has one spelling and can be compared as a plain
// string.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::uint64_t> read_number(std::string_view text) {
    // A lone "0" passes, "007" does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first byte it can't use, so "12x" is caught by the end
    // check; a sign fails too, as the type is unsigned.
    if (ec != std::errc{} || end != text.data() + text.size() || value > kMaxNumber) {
        return std::nullopt;
    }
    return value;
}

// "NUMBER SHA256" as a pair; nullopt when the line is not that.
std::optional<Chunk> read_pair(std::string_view line) {
    // The first space splits the line. A second space, or a "\r" before the newline, lands in the
    // digest and fails the hex test.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto number = read_number(line.substr(0, space));
    const std::string_view digest = line.substr(space + 1);
    if (!number || !is_hex_digest(digest)) return std::nullopt;
    return Chunk{*number, std::string(digest)};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// The position after the string that opens at `at`, or npos when it is not closed.
std::size_t skip_string(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size();) {
        const void* found = std::memchr(text.data() + i, '"', text.size() - i);
        if (!found) return std::string_view::npos;
        const std::size_t quote = static_cast<const char*>(found) - text.data();
        std::size_t backslashes = 0;
        // A quote closes the string only after an even run of backslashes. In `"a\"b"` the quote
        // at 3 follows one, so the search resumes at 4 and the quote at 5 gives 6. The bound keeps
        // the count from reaching the opening quote.
        while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) return quote + 1;
        i = quote + 1;
    }
    return std::string_view::npos;
}

// The position after the value that starts at `at`, or npos when brackets or strings do not
// close.
std::size_t skip_value(std::string_view text, std::size_t at) {
    // One counter serves both bracket kinds: this finds where a value ends, not whether it is
    // valid JSON.
    std::size_t depth = 0;
    std::size_t i = at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i);
            if (i == std::string_view::npos) return i;
            if (depth == 0) return i;
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // At depth 0 the bracket belongs to the enclosing object, so its own position is
            // returned for visit_index_entries to see.
            if (depth == 0) return i;  // the end of a scalar
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || is_space(c))) {
            return i;
        }
        ++i;
    }
    // A scalar may run to the end of the text here; visit_index_entries then fails for want of a
    // comma or brace.
    return depth == 0 && i > at ? i : std::string_view::npos;
}

std::unexpected<Error> not_an_index(std::size_t at) {
    return fail(fmt::format("not an index at byte {}", at));
}

}  // namespace

Result<ChunkList> read_chunk_list(std::string_view text) {
    ChunkList list;
    std::uint64_t total = 0;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos) {
            return fail(fmt::format("line {}: no end of line", number));
        }
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        if (number == 1) {
            if (line != kChunkListHeader) return fail("line 1: not a vesk chunk list");
            continue;
        }
        auto pair = read_pair(line);
        if (!pair) return fail(fmt::format("line {}: expected a number and a SHA-256", number));
        if (number == 2) {
            list.index_size = pair->length;
            list.index_sha256 = std::move(pair->sha256);
            continue;
        }
        if (pair->length == 0) return fail(fmt::format("line {}: empty chunk", number));
        // The sum can't wrap: before each addition it is at most index_size, and read_number keeps
        // both operands below 2^53.
        total += pair->length;
        if (total > list.index_size) {
            return fail(fmt::format("line {}: chunks longer than the index", number));
        }
        list.chunks.push_back(std::move(*pair));
    }
    if (number < 2) return fail(fmt::format("line {}: no index size", number + 1));
    if (total != list.index_size) {
        return fail(fmt::format("line {}: chunks shorter than the index", number + 1));
    }
    return list;
}

// Nothing is checked here: a list whose lengths don't add up to index_size is written all the
// same, and read_chunk_list refuses it.
std::string render_chunk_list(const ChunkList& list) {
    std::string text =
        fmt::format("{}\n{} {}\n", kChunkListHeader, list.index_size, list.index_sha256);
    for (const auto& chunk : list.chunks) {
        text += fmt::format("{} {}\n", chunk.length, chunk.sha256);
    }
    return text;
}

Result<void> visit_index_entries(std::string_view index,
                                 const std::function<void(const IndexEntry&)>& visit) {
    std::size_t at = skip_space(index, 0);
    if (at >= index.size() || index[at] != '{') return not_an_index(at);
    at = skip_space(index, at + 1);
    if (at < index.size() && index[at] == '}') return {};
    for (;;) {
        // Each turn starts at a name's opening quote, so a `}` right after a comma fails here.
        if (at >= index.size() || index[at] != '"') return not_an_index(at);
        const std::size_t begin = at;
        const std::size_t name_end = skip_string(index, at);
        if (name_end == std::string_view::npos) return not_an_index(at);
        at = skip_space(index, name_end);
        if (at >= index.size() || index[at] != ':') return not_an_index(at);
        at = skip_space(index, at + 1);
        const std::size_t end = skip_value(index, at);
        // An end equal to the start means no value stood there, as in `"a":,`.
        if (end == std::string_view::npos || end == at) return not_an_index(at);
        // The name leaves out both quotes and keeps its escapes undecoded. For `{"ab":1}`, begin
        // is 1 and name_end 5, so the name has 5 - 1 - 2 = 2 bytes, and end is 7.
        visit(IndexEntry{index.substr(begin + 1, name_end - begin - 2), begin, end});
        at = skip_space(index, end);
        // Bytes after the closing brace are not examined; chunk_lengths counts them into the last
        // chunk.
        if (at < index.size() && index[at] == '}') return {};
        if (at >= index.size() || index[at] != ',') return not_an_index(at);
        at = skip_space(index, at + 1);
    }
}

Result<std::vector<IndexEntry>> scan_index_entries(std::string_view index) {
    std::vector<IndexEntry> entries;
    auto visited =
        visit_index_entries(index, [&](const IndexEntry& entry) { entries.push_back(entry); });
    if (!visited) return std::unexpected(std::move(visited.error()));
    return entries;
}

std::uint64_t name_hash(std::string_view name) {
    // FNV-1a: the same on every machine, unlike std::hash.
    std::uint64_t hash = 0xcbf29ce484222325;
    // The product wraps modulo 2^64 by design, and unsigned char keeps bytes from 0x80 up from
    // being sign-extended.
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3;
    return hash;
}

bool cuts_after(std::string_view name) { return name_hash(name) % kCutModulus < kCutBelow; }

Result<std::vector<std::uint64_t>> chunk_lengths(std::string_view index) {
    auto entries = scan_index_entries(index);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<std::uint64_t> lengths;
    std::size_t start = 0;
    // The last entry is not asked, since no entry follows it to start a chunk. Writing i + 1 also
    // keeps an empty list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < entries->size(); ++i) {
        if (!cuts_after((*entries)[i].name)) continue;
        // If "a" cuts in `{"a":1,"b":2}`, the next entry begins at 7, giving lengths 7 and 6: the
        // opening brace and the comma go with the first chunk.
        const std::size_t next = (*entries)[i + 1].begin;
        lengths.push_back(next - start);
        start = next;
    }
    // The rest, closing brace included, makes the lengths add up to the index size; `{}` is one
    // chunk of 2 bytes.
    if (start < index.size()) lengths.push_back(index.size() - start);
    return lengths;
}

Result<ChunkList> make_chunk_list(std::string_view index) {
    auto lengths = chunk_lengths(index);
    if (!lengths) return std::unexpected(std::move(lengths.error()));
    ChunkList list{index.size(), sha256_hex(index), {}};
    std::size_t offset = 0;
    for (std::uint64_t length : *lengths) {
        // The offsets stay inside the index because the lengths add up to its size.
        list.chunks.push_back(Chunk{length, sha256_hex(index.substr(offset, length))});
        offset += length;
    }
    return list;
}

}  // namespace vesk::formats
