#pragma once
// UTF-8 checks shared by every reader of outside text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

/// What a lead byte announces: the sequence's length (0 for a byte that cannot start one) and
/// the bounds of its second byte, which rule out overlong forms, surrogates and code points
/// above U+10FFFF. Readers that check bytes one at a time as they arrive use it directly.
struct Lead {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

Lead lead_of(unsigned char byte);

/// Length of the valid UTF-8 sequence starting at text[pos], or 0 when it is invalid
/// (overlong forms, surrogates, code points above U+10FFFF, truncated sequences).
std::size_t sequence_length(std::string_view text, std::size_t pos);

/// True when the whole text is valid UTF-8.
bool is_valid(std::string_view text);

/// The text with each maximal invalid subpart replaced by U+FFFD.
std::string to_lossy(std::string_view text);

/// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

}  // namespace vesk
