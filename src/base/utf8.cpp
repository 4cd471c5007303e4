/*
 * Validates, repairs and trims UTF-8 without changing the input. lead_of classifies a first byte,
 * and sequence_length builds on it to accept or reject one whole character; the loops of is_valid,
 * to_lossy and trim_white_space advance by its result. A result of 0 means invalid, so each loop
 * must handle it before moving on, or it would stay in place forever.
 */
#include "base/utf8.hpp"

#include <array>
#include <cstdint>

namespace vesk {
namespace {

// Number of bytes of a maximal prefix of a valid sequence at pos (at least 1).
std::size_t invalid_subpart_length(std::string_view text, std::size_t pos) {
    // Called by to_lossy once sequence_length has rejected this position. For E2 82 41 the result
    // is 2, so one replacement covers the cut-off character and the 41 survives as "A". For ED A0
    // 80 the second byte is out of bounds, so the result is 1 and the remaining two bytes are
    // judged separately.
    const Lead lead = lead_of(static_cast<unsigned char>(text[pos]));
    if (lead.length == 0) return 1;
    std::size_t n = 1;
    if (pos + n < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos + n]);
        if (b < lead.second_low || b > lead.second_high) return 1;
        ++n;
    }
    while (n < lead.length && pos + n < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos + n]);
        if (b < 0x80 || b > 0xBF) break;
        ++n;
    }
    return n;
}

// Expects a length that sequence_length returned for this position, and checks nothing itself. The
// mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
// four. Each further byte adds six bits, so E2 80 A8 goes 0x2, 0x80, 0x2028.
std::uint32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (length == 1) return b0;
    std::uint32_t cp = b0 & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    return cp;
}

bool is_white_space(std::uint32_t cp) {
    constexpr std::array<std::uint32_t, 9> kSingles = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                                       0x2029, 0x202F, 0x205F, 0x3000};
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    for (auto s : kSingles) {
        if (s == cp) return true;
    }
    return false;
}

}  // namespace

// C0 and C1 get length 0 because they could only start overlong forms, and F5 upwards because they
// would exceed U+10FFFF. The narrowed second-byte ranges do the same for single leads: after ED, a
// second byte of A0 would begin the surrogate U+D800, so the limit is 9F.
Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

std::size_t sequence_length(std::string_view text, std::size_t pos) {
    const Lead lead = lead_of(static_cast<unsigned char>(text[pos]));
    // This test makes the reads below stay inside text. pos itself must already be less than
    // text.size().
    if (lead.length == 0 || pos + lead.length > text.size()) return 0;
    // Must come before the second-byte test, since a one-byte lead has no second byte and its
    // bounds are both 0.
    if (lead.length == 1) return 1;
    const auto second = static_cast<unsigned char>(text[pos + 1]);
    if (second < lead.second_low || second > lead.second_high) return 0;
    for (std::size_t i = 2; i < lead.length; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return lead.length;
}

bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        // ASCII runs dominate real input; skip them without the table lookup.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t n = sequence_length(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string to_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = sequence_length(text, pos);
        if (n > 0) {
            out.append(text.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += invalid_subpart_length(text, pos);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = sequence_length(text, begin);
        // The n == 0 test comes first because decode needs a valid sequence. Invalid bytes
        // therefore end the trimming and are kept.
        if (n == 0 || !is_white_space(decode(text, begin, n))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t n = sequence_length(text, start);
        // The character must fill the range exactly. With a space followed by a stray 80, start
        // moves back to the space, but n is 1 and the range is 2, so nothing is trimmed.
        if (n != end - start || !is_white_space(decode(text, start, n))) break;
        end = start;
    }
    // The result points into the caller's text, which must outlive it. Text that is all white
    // space gives an empty view, as begin has reached the end.
    return text.substr(begin, end - begin);
}

}  // namespace vesk
