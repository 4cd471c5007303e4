/*
 * Reads JSON from a source block by block, without holding the whole document. All parsing moves
 * one shared cursor: a position in the buffer, the buffer's offset in the input, and the current
 * line. Refilling overwrites the buffer, so no pointer into it may be kept across a read.
 * Containers are walked by entering them and then asking for the next member or element until the
 * answer is false; finish comes after the outermost value. Errors take their position from the
 * cursor, which is why an offending byte is often consumed before the error is made.
 */
#include "formats/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"

namespace vesk::formats {
namespace {

// The size of one read, not a limit on a token: strings, escapes and numbers may run across
// refills.
constexpr std::size_t kBufferSize = 64 * 1024;

// Bytes that a string copies as they are: printable ASCII other than `"` and `\`.
constexpr std::array<bool, 256> kPlainStringByte = [] {
    std::array<bool, 256> plain{};
    // 0x7F counts as plain, since JSON bars only control characters below 0x20. Bytes from 0x80 up
    // stay false, so that parse_string sends them to parse_multibyte.
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
    return plain;
}();

// Takes an int so that the -1 of peek() at the end of input is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is no surrogate; parse_escape sees to both. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A found string as error texts show it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", b);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Shortest round-trip form: plain decimals with ".0" for whole values while the decimal point
// lies within 16 digits of the first one, exponent form ("1e300", "1.5e-7") beyond.
std::string format_float(double value) {
    // Without a precision, to_chars gives the fewest digits that read back to the same value. The
    // code below only moves the point in that text, so it never rounds. The sign is taken off here
    // and put back through signbit, which keeps it for -0.0.
    std::array<char, 64> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                   std::chars_format::scientific)
                         .ptr;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e = text.find('e');
    std::string digits(1, text[0]);
    // With one digit there is no point, as in "1e+300", and e is 1; otherwise the digits after the
    // point start at index 2.
    if (e > 1) digits.append(text.substr(2, e - 2));
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e + 1);
    // from_chars accepts a minus sign but no plus, so the plus is stepped over.
    std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    std::string out = std::signbit(value) ? "-" : "";
    // Whole values: 1500 arrives as "1.5e+03", so the digits are "15" and point is 4; two zeros
    // are added and the result is "1500.0".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

}  // namespace

// The returned source keeps only a view of the text, so the text must outlive it.
JsonSource json_source_in_chunks(std::string_view text, std::size_t chunk) {
    // A chunk of 0 would return no bytes, which the reader takes for the end of input.
    chunk = std::max<std::size_t>(chunk, 1);
    return [text, chunk, offset = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
        // Ten bytes in chunks of 4 come out as 4, 4, 2 and then 0, the end. Small chunks make
        // tokens straddle refills.
        const std::size_t n = std::min({chunk, capacity, text.size() - offset});
        std::memcpy(buffer, text.data() + offset, n);
        offset += n;
        return Result<std::size_t>(n);
    };
}

JsonSource json_source_from_string(std::string_view text) {
    return json_source_in_chunks(text, std::numeric_limits<std::size_t>::max());
}

JsonReader::JsonReader(JsonSource source)
    : source_(std::move(source)), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

// ---- bytes and positions ----

bool JsonReader::refill() {
    // After the end or a failure the source is not called again; every later peek() gives -1.
    if (at_end_) return false;
    // Must run before end_ is cleared: base_ is the input offset of the buffer's first byte.
    // Callers refill only when pos_ has reached end_, as unread bytes would be lost.
    base_ += end_;
    pos_ = 0;
    end_ = 0;
    auto got = source_(buffer_.get(), kBufferSize);
    if (!got) {
        // To the parser a failed read looks like the end of input; the kept message lets fault()
        // and finish() report the real cause.
        io_error_ = std::move(got.error().message);
        at_end_ = true;
        return false;
    }
    // A larger count would let the cursor run past the buffer.
    if (*got > kBufferSize) {
        io_error_ = "source returned more bytes than it was given room for";
        at_end_ = true;
        return false;
    }
    if (*got == 0) {
        at_end_ = true;
        return false;
    }
    end_ = *got;
    return true;
}

int JsonReader::peek() {
    if (pos_ == end_ && !refill()) return -1;
    // The cast keeps byte 0xFF apart from -1, the end of input.
    return static_cast<unsigned char>(buffer_[pos_]);
}

// Needs an unread byte in the buffer, so a successful peek() must come first. Any byte that may be
// a newline has to go through here, or later errors name the wrong line.
void JsonReader::advance() {
    if (buffer_[pos_++] == '\n') {
        ++line_;
        line_start_ = base_ + pos_;
    }
}

int JsonReader::next() {
    const int c = peek();
    if (c >= 0) advance();
    return c;
}

void JsonReader::skip_blanks() {
    for (;;) {
        if (pos_ == end_ && !refill()) return;
        // Locals, not members, in the byte loop: a char read may alias any member.
        const char* const data = buffer_.get();
        std::size_t pos = pos_;
        const std::size_t end = end_;
        for (; pos < end; ++pos) {
            const char c = data[pos];
            if (c == '\n') {
                ++line_;
                line_start_ = base_ + pos + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
        }
        // Stored before the loop tests pos_ again: a used-up buffer is seen only when pos_ equals
        // end_.
        pos_ = pos;
        if (pos < end) return;
    }
}

Error JsonReader::fault(std::string_view what) const {
    // A failed read cuts the input short; the cut is not the document's fault.
    if (io_error_) return Error{*io_error_, {}};
    // The column is the number of bytes, not characters, consumed on this line, so a byte just
    // consumed is named by its 1-based column. In `{"a" 1` the missing colon is reported at column
    // 6, where the 1 stands.
    return Error{fmt::format("{} at line {} column {}", what, line_, base_ + pos_ - line_start_),
                 {}};
}

Error JsonReader::missing_field(std::string_view name) const {
    return fault(fmt::format("missing field `{}`", name));
}

Error JsonReader::duplicate_field(std::string_view name) const {
    return fault(fmt::format("duplicate field `{}`", name));
}

Error JsonReader::invalid_length(std::size_t found, const JsonRecord& record) const {
    return fault(fmt::format("invalid length {}, expected {} with {} elements", found, record.name,
                             record.fields.size()));
}

Error JsonReader::trailing_characters() {
    // Consumed so that the column points at the first extra byte.
    if (peek() >= 0) advance();
    return fault("trailing characters");
}

// ---- structure ----

Result<char> JsonReader::peek_value() {
    // The byte is left unread: callers choose a branch by it, and invalid_type looks at it again.
    skip_blanks();
    const int c = peek();
    if (c < 0) return std::unexpected(fault("EOF while parsing a value"));
    return static_cast<char>(c);
}

// Takes the opening bracket. The matching decrement is in next_member or next_element when they
// meet the closing one, so callers must go on until those return false.
Result<void> JsonReader::enter() {
    advance();
    if (++depth_ > kMaxDepth) return std::unexpected(fault("recursion limit exceeded"));
    return {};
}

Result<void> JsonReader::expect_byte(char expected, std::string_view what) {
    // At the end of input next() gives -1, which equals no byte, so that case fails with the same
    // message.
    if (next() != static_cast<unsigned char>(expected)) return std::unexpected(fault(what));
    return {};
}

// True means the key is read and the colon still to come; false means the closing brace is
// consumed. `first` tells that no comma is due. With a null name the key is still checked but not
// stored.
Result<bool> JsonReader::next_member(bool first, std::string* name) {
    skip_blanks();
    int c = peek();
    if (c < 0) return std::unexpected(fault("EOF while parsing an object"));
    if (c == '}') {
        advance();
        --depth_;
        return false;
    }
    if (!first) {
        if (auto comma = expect_byte(',', "expected `,` or `}`"); !comma) {
            return std::unexpected(std::move(comma.error()));
        }
        skip_blanks();
        c = peek();
        if (c < 0) return std::unexpected(fault("EOF while parsing a value"));
        // A brace is welcome before a comma but not after it, so `{"a":1,}` fails here.
        if (c == '}') {
            advance();
            return std::unexpected(fault("trailing comma"));
        }
    }
    if (auto quote = expect_byte('"', "key must be a string"); !quote) {
        return std::unexpected(std::move(quote.error()));
    }
    // parse_string appends, so the previous key has to go first.
    if (name) name->clear();
    if (auto parsed = parse_string(name); !parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return true;
}

Result<void> JsonReader::member_colon() {
    skip_blanks();
    // Tested separately so that a cut-off document is not reported as a missing colon.
    if (peek() < 0) return std::unexpected(fault("EOF while parsing an object"));
    return expect_byte(':', "expected `:`");
}

// Works as next_member does, but on true the element's first byte is still unread, for the caller
// to read as a value.
Result<bool> JsonReader::next_element(bool first) {
    skip_blanks();
    int c = peek();
    if (c < 0) return std::unexpected(fault("EOF while parsing a list"));
    if (c == ']') {
        advance();
        --depth_;
        return false;
    }
    if (first) return true;
    if (auto comma = expect_byte(',', "expected `,` or `]`"); !comma) {
        return std::unexpected(std::move(comma.error()));
    }
    skip_blanks();
    c = peek();
    if (c < 0) return std::unexpected(fault("EOF while parsing a value"));
    if (c == ']') {
        advance();
        return std::unexpected(fault("trailing comma"));
    }
    return true;
}

// ---- scalars ----

Result<void> JsonReader::parse_string(std::string* out) {
    // Starts after the opening quote and consumes the closing one. Runs of plain bytes are copied
    // at once; other bytes are handled singly. A null `out` checks the string without storing it.
    for (;;) {
        if (pos_ == end_ && !refill()) {
            return std::unexpected(fault("EOF while parsing a string"));
        }
        // Taken afresh on each turn, because the refill above or one inside an escape may have
        // replaced the bytes and reset pos_.
        const char* const data = buffer_.get();
        const std::size_t run_start = pos_;
        const std::size_t end = end_;
        std::size_t pos = run_start;
        while (pos < end && kPlainStringByte[static_cast<unsigned char>(data[pos])]) ++pos;
        pos_ = pos;
        if (out) out->append(data + run_start, pos - run_start);
        // The run reached the end of the buffer, not of the string; the next turn refills and
        // carries on.
        if (pos == end) continue;
        const auto c = static_cast<unsigned char>(data[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c == '\\') {
            ++pos_;
            if (auto escape = parse_escape(out); !escape) return escape;
        } else if (c < 0x20) {
            // The byte may be a newline, so it goes through advance() to keep the line count
            // right.
            advance();
            return std::unexpected(
                fault("control character (\\u0000-\\u001F) found while parsing a string"));
        } else if (auto sequence = parse_multibyte(out); !sequence) {
            return sequence;
        }
    }
}

Result<void> JsonReader::parse_multibyte(std::string* out) {
    std::array<char, 4> bytes;
    // Read byte by byte with next(), since a sequence may be split between two refills.
    const int first = next();
    bytes[0] = static_cast<char>(first);
    const Lead lead = lead_of(static_cast<unsigned char>(first));
    if (lead.length == 0) return std::unexpected(fault("invalid unicode code point"));
    for (std::size_t i = 1; i < lead.length; ++i) {
        const int c = next();
        if (c < 0) return std::unexpected(fault("EOF while parsing a string"));
        // UTF-8 narrows the range of the second byte after some lead bytes: after E0 it starts at
        // A0, which bars overlong forms. Later bytes span 80 to BF. The end of input was ruled out
        // just above.
        const int low = i == 1 ? lead.second_low : 0x80;
        const int high = i == 1 ? lead.second_high : 0xBF;
        if (c < low || c > high) return std::unexpected(fault("invalid unicode code point"));
        bytes[i] = static_cast<char>(c);
    }
    if (out) out->append(bytes.data(), lead.length);
    return {};
}

// Takes exactly four digits in either case, so the value is at most 0xFFFF and can't overflow:
// "00e9" gives 0xE9.
Result<std::uint32_t> JsonReader::parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = next();
        if (c < 0) return std::unexpected(fault("EOF while parsing a string"));
        int digit = 0;
        if (is_digit(c)) {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::unexpected(fault("invalid escape"));
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

Result<void> JsonReader::parse_escape(std::string* out) {
    const int c = next();
    if (c < 0) return std::unexpected(fault("EOF while parsing a string"));
    char plain = 0;
    switch (c) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        default:
            return std::unexpected(fault("invalid escape"));
    }
    if (c != 'u') {
        if (out) out->push_back(plain);
        return {};
    }
    auto unit = parse_hex4();
    if (!unit) return std::unexpected(std::move(unit.error()));
    std::uint32_t cp = *unit;
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(fault("invalid unicode code point"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate counts only when a low one follows at once as another \u escape.
        for (const char expected : {'\\', 'u'}) {
            const int b = next();
            if (b < 0) return std::unexpected(fault("EOF while parsing a string"));
            if (b != expected) return std::unexpected(fault("invalid unicode code point"));
        }
        auto low = parse_hex4();
        if (!low) return std::unexpected(std::move(low.error()));
        if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(fault("invalid unicode code point"));
        }
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    return {};
}

// The caller has consumed the first letter. Nothing past the word is looked at, so in `truex` the
// x is left for the next read.
Result<void> JsonReader::parse_literal(std::string_view rest) {
    for (const char expected : rest) {
        const int c = next();
        if (c < 0) return std::unexpected(fault("EOF while parsing a value"));
        if (c != expected) return std::unexpected(fault("expected ident"));
    }
    return {};
}

// Checks the JSON number grammar and, unless `text` is null, collects the characters unconverted.
// It stops before the first byte that can't continue the number, and the end of input is a valid
// stop once the digits are complete.
Result<void> JsonReader::scan_number(std::string* text) {
    int c = peek();
    const auto take = [&] {
        if (text) text->push_back(static_cast<char>(c));
        advance();
        c = peek();
    };
    // One or more digits must come next.
    const auto digits = [&]() -> Result<void> {
        if (c < 0) return std::unexpected(fault("EOF while parsing a value"));
        if (!is_digit(c)) {
            advance();
            return std::unexpected(fault("invalid number"));
        }
        while (is_digit(c)) take();
        return {};
    };
    if (c == '-') take();
    // A zero stands alone before the point or exponent: `0.5` passes, `01` does not.
    if (c == '0') {
        take();
        if (is_digit(c)) {
            advance();
            return std::unexpected(fault("invalid number"));
        }
    } else if (auto integer = digits(); !integer) {
        return integer;
    }
    if (c == '.') {
        take();
        if (auto fraction = digits(); !fraction) return fraction;
    }
    if (c == 'e' || c == 'E') {
        take();
        if (c == '+' || c == '-') take();
        if (auto exponent = digits(); !exponent) return exponent;
    }
    return {};
}

// ---- values ----

Error JsonReader::invalid_type(std::string_view expected) {
    // Reads the value that stands in the wrong place so the message can show it. A scalar is
    // consumed whole, a list or object only by its bracket. If the value is itself malformed, that
    // error is returned instead.
    const int c = peek();
    if (c < 0) return fault("EOF while parsing a value");
    std::string found;
    if (c == '{' || c == '[') {
        advance();
        found = c == '{' ? "map" : "sequence";
    } else if (c == '"') {
        advance();
        std::string text;
        if (auto parsed = parse_string(&text); !parsed) return std::move(parsed.error());
        found = "string " + quote(text);
    } else if (c == 't' || c == 'f' || c == 'n') {
        advance();
        const std::string_view rest = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
        if (auto parsed = parse_literal(rest); !parsed) return std::move(parsed.error());
        found = c == 't' ? "boolean `true`" : c == 'f' ? "boolean `false`" : "null";
    } else if (c == '-' || is_digit(c)) {
        std::string text;
        if (auto scanned = scan_number(&text); !scanned) return std::move(scanned.error());
        const char* const first = text.data();
        const char* const last = text.data() + text.size();
        const bool integral = text.find_first_of(".eE") == std::string::npos;
        std::int64_t negative = 0;
        std::uint64_t positive = 0;
        // Signed and unsigned 64-bit parsing together cover integers from -2^63 to 2^64 - 1. The
        // test against 0 sends "-0" on to the floating point branch.
        if (integral && text[0] == '-' &&
            std::from_chars(first, last, negative).ec == std::errc{} && negative != 0) {
            found = fmt::format("integer `{}`", text);
        } else if (integral && text[0] != '-' &&
                   std::from_chars(first, last, positive).ec == std::errc{}) {
            found = fmt::format("integer `{}`", text);
        } else {
            // "-0" and integers past 64 bits are read as floating point, like fractions.
            const double value = std::strtod(text.c_str(), nullptr);
            // strtod gives infinity for a number such as 1e999, which no double can hold.
            if (std::isinf(value)) return fault("number out of range");
            found = fmt::format("floating point `{}`", format_float(value));
        }
    } else {
        advance();
        return fault("expected value");
    }
    return fault(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<void> JsonReader::read_string(std::string& out, std::string_view expected) {
    auto start = peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    if (*start != '"') return std::unexpected(invalid_type(expected));
    advance();
    // Cleared only once a string is sure to follow, so a value of another type leaves `out` as it
    // was. A fault inside the string leaves the part read so far.
    out.clear();
    return parse_string(&out);
}

Result<void> JsonReader::read_optional_bool(std::optional<bool>& out) {
    auto start = peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    const char c = *start;
    if (c != 't' && c != 'f' && c != 'n') return std::unexpected(invalid_type("a boolean"));
    advance();
    auto parsed = parse_literal(c == 't' ? "rue" : c == 'f' ? "alse" : "ull");
    if (!parsed) return parsed;
    // Assigned only after the whole word has matched; null empties the optional, so it can't be
    // told from one that was never set.
    out = c == 'n' ? std::nullopt : std::optional<bool>(c == 't');
    return {};
}

Result<void> JsonReader::read_string_array(std::vector<std::string>& out) {
    out.clear();
    return read_sequence("a sequence", [&](std::size_t) {
        // Each string is read straight into its slot in the vector. After a failure the last slot
        // may be empty or partial, so the contents count only on success.
        out.emplace_back();
        return read_string(out.back());
    });
}

// Checks a discarded value as strictly as one that is read, UTF-8 and escapes included, but stores
// nothing. It leaves the cursor just after the value.
Result<void> JsonReader::skip_value() {
    auto start = peek_value();
    if (!start) return std::unexpected(std::move(start.error()));
    // Recursion stays within kMaxDepth frames: enter() refuses to go deeper.
    switch (*start) {
        case '{': {
            if (auto entered = enter(); !entered) return entered;
            for (bool first = true;; first = false) {
                auto more = next_member(first, nullptr);
                // next_member lowers depth_ at the closing brace, so siblings do not add to the
                // nesting count.
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto colon = member_colon(); !colon) return colon;
                if (auto value = skip_value(); !value) return value;
            }
        }
        case '[': {
            if (auto entered = enter(); !entered) return entered;
            for (bool first = true;; first = false) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto value = skip_value(); !value) return value;
            }
        }
        case '"':
            advance();
            return parse_string(nullptr);
        case 't':
            advance();
            return parse_literal("rue");
        case 'f':
            advance();
            return parse_literal("alse");
        case 'n':
            advance();
            return parse_literal("ull");
        default:
            // A number has no opening byte to drop: its first character is part of the grammar, so
            // scan_number must see it.
            if (*start == '-' || is_digit(*start)) return scan_number(nullptr);
            advance();
            return std::unexpected(fault("expected value"));
    }
}

// Call it once the outermost value is read; only blanks may follow.
Result<void> JsonReader::finish() {
    skip_blanks();
    if (peek() >= 0) return std::unexpected(trailing_characters());
    // A read that fails right after the value also makes peek() negative. Without this test such a
    // cut-off input would pass as complete.
    if (io_error_) return std::unexpected(Error{*io_error_, {}});
    return {};
}

}  // namespace vesk::formats
