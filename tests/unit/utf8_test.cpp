#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::utf8 {
namespace {

using namespace std::string_literals;

constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string hex(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
        out += ' ';
    }
    return out;
}

TEST(Utf8Valid, AcceptsEveryEncodingLengthAndTheEdgesOfEachRange) {
    const std::string valid[] = {
        "",
        "plain ascii",
        "nul \0 inside"s,
        "\x7F",
        "\xC2\x80",          // U+0080, smallest two-byte
        "\xDF\xBF",          // U+07FF
        "\xE0\xA0\x80",      // U+0800, smallest three-byte
        "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
        "\xEE\x80\x80",      // U+E000, just above them
        "\xEF\xBF\xBF",      // U+FFFF
        "\xF0\x90\x80\x80",  // U+10000, smallest four-byte
        "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    for (const auto& text : valid) EXPECT_TRUE(is_valid(text)) << hex(text);
}

TEST(Utf8Valid, RejectsOverlongsSurrogatesOutOfRangeAndTruncatedSequences) {
    const std::string invalid[] = {
        "\xC0\x80",                  // overlong NUL
        "\xC1\xBF",                  // overlong U+007F
        "\xE0\x80\x80",              // overlong three-byte
        "\xE0\x9F\xBF",              // overlong U+07FF
        "\xF0\x80\x80\x80",          // overlong four-byte
        "\xF0\x8F\xBF\xBF",          // overlong U+FFFF
        "\xED\xA0\x80",              // U+D800
        "\xED\xBF\xBF",              // U+DFFF
        "\xED\xA0\xBD\xED\xB8\x80",  // a surrogate pair written out
        "\xF4\x90\x80\x80",          // U+110000
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFE",
        "\xFF",
        "\x80",  // lone continuation byte
        "a\xBF",
        "\xC3",  // truncated at the end
        "\xE2\x82",
        "\xF0\x9F\x98",
        std::string("\xE2\x82"
                    "a"),  // truncated before ASCII
        "\xC3\xC3\xA9",    // lead byte where a continuation belongs
        "ok \xE2\x82\xAC then \x80",
    };
    for (const auto& text : invalid) EXPECT_FALSE(is_valid(text)) << hex(text);
}

// Characters spelled out once, so the tables below need no split literals.
const std::string kR = kReplacement;
const std::string kNbsp = "\xC2\xA0";             // U+00A0
const std::string kNel = "\xC2\x85";              // U+0085
const std::string kOgham = "\xE1\x9A\x80";        // U+1680
const std::string kEnQuad = "\xE2\x80\x80";       // U+2000
const std::string kHairSpace = "\xE2\x80\x8A";    // U+200A
const std::string kLineSep = "\xE2\x80\xA8";      // U+2028
const std::string kParaSep = "\xE2\x80\xA9";      // U+2029
const std::string kNarrowNbsp = "\xE2\x80\xAF";   // U+202F
const std::string kMathSpace = "\xE2\x81\x9F";    // U+205F
const std::string kIdeographic = "\xE3\x80\x80";  // U+3000
const std::string kZeroWidth = "\xE2\x80\x8B";    // U+200B, not White_Space
const std::string kBom = "\xEF\xBB\xBF";          // U+FEFF, not White_Space
const std::string kMongolianVs = "\xE1\xA0\x8E";  // U+180E, not White_Space since 6.3

struct LossyCase {
    std::string input;
    std::string expected;
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    const LossyCase cases[] = {
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xF0\x9F\x98", "a" + kR},  // truncated four-byte: one subpart
        {std::string("a\xF0\x9F\x98"
                     "z"),
         "a" + kR + "z"},
        {"\xE2\x82", kR},
        {"\xC0\xAF", kR + kR},                    // C0 never starts a sequence
        {"\xED\xA0\x80", kR + kR + kR},           // surrogate: A0 is out of ED's range
        {"\xE0\x80\x80", kR + kR + kR},           // overlong: 80 is out of E0's range
        {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
        {"\xF5\x80", kR + kR},
        {"\x80\x80", kR + kR},
        {"\xE2\x82\xE2\x82\xAC", kR + "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", kR + "\xF0\x9F\x98\x80"},
        {std::string("\xC3"
                     "a"),
         kR + "a"},
        {std::string("a\xFF"
                     "b\xFE"),
         "a" + kR + "b" + kR},
        // The standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {std::string("a\xF1\x80\x80\xE1\x80\xC2"
                     "b\x80") +
             "c\x80\xBF" + "d",
         "a" + kR + kR + kR + "b" + kR + "c" + kR + kR + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        const std::string out = to_lossy(c.input);
        EXPECT_EQ(hex(out), hex(c.expected));
        EXPECT_TRUE(is_valid(out));
    }
}

struct TrimCase {
    std::string input;
    std::string expected;
};

TEST(Utf8Trim, StripsUnicodeWhiteSpaceAtBothEndsOnly) {
    const TrimCase cases[] = {
        {"", ""},
        {"core", "core"},
        {" \t\r\n", ""},
        {"\t https://x/repo core\r", "https://x/repo core"},
        {kNbsp + "a b" + kNbsp, "a b"},
        {kIdeographic + "a  b\t" + kIdeographic, "a  b"},
        {"\t\r" + kNbsp + kIdeographic + " mid dle " + kIdeographic + kNbsp + "\r\t", "mid dle"},
        {"\v\f" + kNel + "x" + kOgham + kEnQuad + kHairSpace, "x"},
        {kLineSep + kParaSep + kNarrowNbsp + kMathSpace + "x", "x"},
        {kNbsp + kIdeographic, ""},
        // Look-alikes without the White_Space property stay.
        {kZeroWidth + "x" + kZeroWidth, kZeroWidth + "x" + kZeroWidth},
        {kBom + "x", kBom + "x"},
        {kMongolianVs + "x", kMongolianVs + "x"},
        {std::string("\x1C"
                     "x\x1F"),
         std::string("\x1C"
                     "x\x1F")},
        // Invalid bytes are not white space and stop the trimming.
        {" \x80 x \xA0 ", "\x80 x \xA0"},
        {" \xC2 ", "\xC2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        EXPECT_EQ(hex(trim_white_space(c.input)), hex(c.expected));
    }
}

}  // namespace
}  // namespace vesk::utf8
