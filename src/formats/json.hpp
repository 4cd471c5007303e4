#pragma once
// formats/ (vesk::formats): JSON, tar, zstd streams, the signature file and keys, time texts.
// Streaming JSON reader with line/column positions, and typed-record helpers on top of it.
//
// Every fault reads "{what} at line {} column {}": line = 1 + line feeds read, column = bytes
// read on the current line. An unexpected byte is read before the fault, so the column points
// at it; a scalar of the wrong type is read whole first. Positions depend only on the bytes,
// never on how the source cut them into chunks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk::formats {

/// Pull source: places up to `capacity` bytes into `buffer` and returns their number (0 at the
/// end of the input), or an I/O error, whose message alone the reader then reports.
using JsonSource = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

/// A source over `text`, which must outlive it.
JsonSource json_source_from_string(std::string_view text);

/// A source over `text` (which must outlive it) that hands out at most `chunk` bytes per call.
JsonSource json_source_in_chunks(std::string_view text, std::size_t chunk);

/// Deepest nesting of arrays and objects accepted; one more is "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

/// A record read from an object (members by name) or an array (members by position).
struct JsonRecord {
    std::string_view name;                     // expectation text, e.g. "struct PackageVersion"
    std::span<const std::string_view> fields;  // member names in positional order (at most 64)
    std::size_t required;                      // leading fields that must be present
};

class JsonReader {
public:
    explicit JsonReader(JsonSource source);

    // Typed helpers. Each reads one whole value; a value of another type is
    // "invalid type: {found}, expected {expected}".

    /// Reads an object with any member names; calls `on_member(std::string& name)` with the
    /// reader at the member's value, which the callback must read whole.
    template <typename F>
    Result<void> read_map(std::string_view expected, F&& on_member);

    /// Reads an array; calls `on_element(std::size_t index)` with the reader at each element.
    template <typename F>
    Result<void> read_sequence(std::string_view expected, F&& on_element);

    /// Reads `record` in object or array form; calls `read_field(std::size_t field)` with the
    /// reader at the value of each known field. Unknown members are skipped; fails with
    /// "duplicate field `{}`", "missing field `{}`" (at the closing brace), "invalid length {},
    /// expected {name} with {n} elements" (at the closing bracket) or "trailing characters"
    /// (at the first byte of an element past the last field).
    template <typename F>
    Result<void> read_record(const JsonRecord& record, F&& read_field);

    /// Reads a string into `out` (replacing its content).
    Result<void> read_string(std::string& out, std::string_view expected = "a string");

    /// Reads true, false or null (no value) into `out`.
    Result<void> read_optional_bool(std::optional<bool>& out);

    /// Reads an array of strings into `out` (replacing its content).
    Result<void> read_string_array(std::vector<std::string>& out);

    /// Reads and checks any value, keeping nothing of it.
    Result<void> skip_value();

    /// Succeeds when only white space is left; otherwise "trailing characters".
    Result<void> finish();

    // Building blocks of the helpers above.

    /// Skips white space and returns the first byte of the next value without reading it;
    /// fails with "EOF while parsing a value" at the end of the input.
    Result<char> peek_value();

    /// Reads the `{` or `[` that peek_value returned, counting it against kMaxDepth.
    Result<void> enter();

    /// Reads up to the next member's name into `name` (checked and dropped when null) and
    /// returns true, or reads the closing `}` and returns false. `first` is true right after `{`.
    Result<bool> next_member(bool first, std::string* name);

    /// Reads the `:` after a member name.
    Result<void> member_colon();

    /// Moves to the next element and returns true, or reads the closing `]` and returns false.
    /// `first` is true right after `[`.
    Result<bool> next_element(bool first);

    /// Reads the value at hand (a scalar whole, a `{` or `[` alone) and returns
    /// "invalid type: {found}, expected {expected}", or the syntax fault met while reading it.
    Error invalid_type(std::string_view expected);

    /// The fault `what` at the current position (the source's I/O error message instead, if a
    /// read failed).
    Error fault(std::string_view what) const;

    Error missing_field(std::string_view name) const;
    Error duplicate_field(std::string_view name) const;
    Error invalid_length(std::size_t found, const JsonRecord& record) const;
    /// Reads the byte at hand and returns "trailing characters" there.
    Error trailing_characters();

private:
    /// The next byte without reading it, or -1 at the end of the input (or after a failed read).
    int peek();
    /// Reads the byte peek() returned, counting line feeds.
    void advance();
    /// Reads and returns the next byte, or -1 at the end of the input.
    int next();
    /// Replaces the used-up buffer with the source's next bytes; false at the end of the input.
    bool refill();
    void skip_blanks();
    /// The rest of a string after its opening quote, decoded into `out` (checked only when null).
    Result<void> parse_string(std::string* out);
    Result<void> parse_escape(std::string* out);
    Result<void> parse_multibyte(std::string* out);
    Result<std::uint32_t> parse_hex4();
    /// The rest of true, false or null after its first byte.
    Result<void> parse_literal(std::string_view rest);
    /// A number starting at the byte at hand, its text appended to `text` unless null.
    Result<void> scan_number(std::string* text);
    /// Reads one byte and fails with `what` unless it is `expected`.
    Result<void> expect_byte(char expected, std::string_view what);

    JsonSource source_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;     // next byte to read in buffer_
    std::size_t end_ = 0;     // bytes held in buffer_
    std::uint64_t base_ = 0;  // input offset of buffer_[0]
    std::uint64_t line_ = 1;
    std::uint64_t line_start_ = 0;  // input offset just after the last line feed
    std::size_t depth_ = 0;
    bool at_end_ = false;
    std::optional<std::string> io_error_;  // message of the source's failed read
    std::string key_;                      // scratch for member names of records
};

template <typename F>
Result<void> JsonReader::read_map(std::string_view expected, F&& on_member) {
    auto start = peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    if (*start != '{') return std::unexpected(invalid_type(expected));
    if (auto entered = enter(); !entered) return entered;
    for (bool first = true;; first = false) {
        std::string name;
        auto more = next_member(first, &name);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto colon = member_colon(); !colon) return colon;
        if (auto value = on_member(name); !value) return value;
    }
}

template <typename F>
Result<void> JsonReader::read_sequence(std::string_view expected, F&& on_element) {
    auto start = peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    if (*start != '[') return std::unexpected(invalid_type(expected));
    if (auto entered = enter(); !entered) return entered;
    for (std::size_t index = 0;; ++index) {
        auto more = next_element(index == 0);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto value = on_element(index); !value) return value;
    }
}

template <typename F>
Result<void> JsonReader::read_record(const JsonRecord& record, F&& read_field) {
    auto start = peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    const std::size_t count = record.fields.size();
    if (*start == '{') {
        if (auto entered = enter(); !entered) return entered;
        std::uint64_t seen = 0;
        for (bool first = true;; first = false) {
            auto more = next_member(first, &key_);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            std::size_t field = 0;
            while (field < count && record.fields[field] != key_) ++field;
            if (field < count) {
                if (seen & (std::uint64_t{1} << field)) {
                    return std::unexpected(duplicate_field(record.fields[field]));
                }
                seen |= std::uint64_t{1} << field;
            }
            if (auto colon = member_colon(); !colon) return colon;
            auto value = field < count ? read_field(field) : skip_value();
            if (!value) return value;
        }
        for (std::size_t field = 0; field < record.required; ++field) {
            if (!(seen & (std::uint64_t{1} << field))) {
                return std::unexpected(missing_field(record.fields[field]));
            }
        }
        return {};
    }
    if (*start == '[') {
        if (auto entered = enter(); !entered) return entered;
        for (std::size_t index = 0;; ++index) {
            auto more = next_element(index == 0);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                if (index < record.required) {
                    return std::unexpected(invalid_length(index, record));
                }
                return {};
            }
            if (index == count) return std::unexpected(trailing_characters());
            if (auto value = read_field(index); !value) return value;
        }
    }
    return std::unexpected(invalid_type(record.name));
}

}  // namespace vesk::formats
