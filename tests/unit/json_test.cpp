/*
 * Drives a JSON reader over input handed out in chunks and checks the values it yields and the
 * exact wording and position of its errors. Small helpers share one path: build a source from
 * text, read one value, call finish() if that worked, and turn the outcome into a string, so
 * success and failure compare alike. Since finish() runs after a good read alone, the first error
 * is the one reported. Columns count bytes, not characters. The last test sends randomly damaged
 * documents through different chunk sizes and expects the same outcome from each.
 */
#include "formats/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace vesk::formats {
namespace {

// Drains a source through a 16-byte buffer and keeps each handover as its own string, so a test
// sees where the cuts fall. A read of 0 bytes marks the end. An error also ends the loop and looks
// the same to the caller.
std::vector<std::string> pieces(JsonSource source) {
    std::vector<std::string> out;
    std::array<char, 16> buffer;
    for (;;) {
        auto n = source(buffer.data(), buffer.size());
        if (!n || *n == 0) return out;
        out.emplace_back(buffer.data(), *n);
    }
}

TEST(JsonSource, FromStringFillsTheBuffer) {
    // The text has 19 bytes, so the first read fills all 16 bytes of the buffer and the second
    // returns the remaining 3.
    EXPECT_EQ(pieces(json_source_from_string("0123456789abcdefXYZ")),
              (std::vector<std::string>{"0123456789abcdef", "XYZ"}));
    EXPECT_TRUE(pieces(json_source_from_string("")).empty());
}

TEST(JsonSource, InChunksHandsOutAtMostN) {
    // Here the chunk limit of 3 is below the buffer size and decides the cuts: 7 bytes come out as
    // 3, 3 and 1.
    EXPECT_EQ(pieces(json_source_in_chunks("abcdefg", 3)),
              (std::vector<std::string>{"abc", "def", "g"}));
    EXPECT_EQ(pieces(json_source_in_chunks("ab", 1)), (std::vector<std::string>{"a", "b"}));
}

// Reads one string value and the end of the input; "error: {message}" on failure.
std::string string_value(std::string_view text, std::size_t chunk = 4096) {
    JsonReader reader(json_source_in_chunks(text, chunk));
    std::string value;
    auto read = reader.read_string(value);
    // Anything left after the value must also count as a fault, but finish() must not overwrite an
    // error that read_string has already given.
    if (read) read = reader.finish();
    return read ? value : "error: " + read.error().message;
}

TEST(JsonReader, ReadsStrings) {
    EXPECT_EQ(string_value(R"("plain")"), "plain");
    EXPECT_EQ(string_value(R"("")"), "");
    // The expected string is built with an explicit length, because one made from a plain literal
    // would stop at the NUL and be empty.
    EXPECT_EQ(string_value(R"("\u0000")"), std::string(1, '\0'));
    // The surrogate pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one code point
    // written as four UTF-8 bytes. The second pair repeats it with upper-case hex digits.
    EXPECT_EQ(string_value(R"("\u00e9\u20ac\ud83d\ude00\uD83D\uDE00")"), "é€😀😀");
    EXPECT_EQ(string_value("\"é€😀\x7f\""), "é€😀\x7f");
    // These four bytes encode U+10FFFF, the highest code point there is.
    EXPECT_EQ(string_value("\"\xf4\x8f\xbf\xbf\""), "\xf4\x8f\xbf\xbf");
    // After 0xf0 the second byte must be at least 0x90, or the form is longer than needed. The
    // fault is therefore found at 0x8f, the third byte of the input, and not at the lead byte.
    EXPECT_EQ(string_value("\"\xf0\x8f\xbf\xbf\""),
              "error: invalid unicode code point at line 1 column 3");
    // 0xc0 can never start a valid sequence, so here the lead byte itself, in column 2, is at
    // fault.
    EXPECT_EQ(string_value("\"\xc0\xaf\""), "error: invalid unicode code point at line 1 column 2");
    // The closing quote stands where a third byte of the sequence is due, so column 4 names the
    // quote. In the next case the input ends at that point instead, and the end of input is what
    // gets reported.
    EXPECT_EQ(string_value("\"\xe2\x82\""), "error: invalid unicode code point at line 1 column 4");
    EXPECT_EQ(string_value("\"\xe2\x82"), "error: EOF while parsing a string at line 1 column 3");
    EXPECT_EQ(string_value("\"a\tb\""),
              "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
              "column 3");
}

TEST(JsonReader, LongStringsCrossBufferRefills) {
    // The document is 400006 bytes long, so chunks of 4096 need at least 98 handovers and chunks
    // of 65535 at least 7. The escape and the two-byte character in the middle interrupt the long
    // plain runs.
    const std::string long_text(200000, 'x');
    const std::string document = "\"" + long_text + "\\n\u00e9" + long_text + "\"";
    EXPECT_EQ(string_value(document), long_text + "\n\u00e9" + long_text);
    EXPECT_EQ(string_value(document, 65535), long_text + "\n\u00e9" + long_text);
}

// What invalid_type says of each kind of value where a string is expected.
TEST(JsonReader, DescribesFoundValues) {
    // Scalars are reported at their last byte, maps and sequences at their opening bracket. An
    // integer below the signed 64-bit minimum turns into a floating point value. Floating point
    // values are printed in a normal form, not as written: 1e15 is spelled out while 1e16 keeps
    // its exponent, and 1e-400 underflows to 0.0.
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null at line 1 column 4"},
        {"true", "boolean `true` at line 1 column 4"},
        {"false", "boolean `false` at line 1 column 5"},
        {"0", "integer `0` at line 1 column 1"},
        {"-12", "integer `-12` at line 1 column 3"},
        {"-9223372036854775808", "integer `-9223372036854775808` at line 1 column 20"},
        {"-9223372036854775809", "floating point `-9.223372036854776e18` at line 1 column 20"},
        {"1.5", "floating point `1.5` at line 1 column 3"},
        {"1.0", "floating point `1.0` at line 1 column 3"},
        {"1e2", "floating point `100.0` at line 1 column 3"},
        {"1E+2", "floating point `100.0` at line 1 column 4"},
        {"2.5e-3", "floating point `0.0025` at line 1 column 6"},
        {"1e-7", "floating point `1e-7` at line 1 column 4"},
        {"1.5e300", "floating point `1.5e300` at line 1 column 7"},
        {"1e16", "floating point `1e16` at line 1 column 4"},
        {"1e15", "floating point `1000000000000000.0` at line 1 column 4"},
        {"123.456e1", "floating point `1234.56` at line 1 column 9"},
        {"1e-400", "floating point `0.0` at line 1 column 6"},
        {"-0.0", "floating point `-0.0` at line 1 column 4"},
        {"{\"a\":1}", "map at line 1 column 1"},
        {" [1]", "sequence at line 1 column 2"},
    };
    for (const auto& [text, found] : cases) {
        std::string expected = std::string("error: invalid type: ") + found;
        expected.insert(expected.find(" at line"), ", expected a string");
        EXPECT_EQ(string_value(text), expected) << text;
    }
    // Overflow is an error although underflow, as in 1e-400 above, gives zero. The number is
    // converted before its type is complained about, so the range error wins.
    EXPECT_EQ(string_value("1e309"), "error: number out of range at line 1 column 5");
}

TEST(JsonReader, OptionalBool) {
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"true", "true"},
             {" false ", "false"},
             {"null", "none"},
             {"\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
             {"0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
             {"True", "expected value at line 1 column 1"},
             {"nul", "EOF while parsing a value at line 1 column 3"},
         }) {
        JsonReader reader(json_source_from_string(text));
        // Starts out as true so that the null case passes only if the reader really clears the
        // value.
        std::optional<bool> value = true;
        auto read = reader.read_optional_bool(value);
        if (read) read = reader.finish();
        // The order matters: on an error the value means nothing, and an empty optional must be
        // ruled out before it is dereferenced.
        const std::string got = !read    ? read.error().message
                                : !value ? "none"
                                : *value ? "true"
                                         : "false";
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(JsonReader, StringArrays) {
    // One reader takes three values in a row from the same input. Text after a value is no fault
    // until finish() is called, which this test does not do.
    JsonReader reader(json_source_from_string(R"([ "a" , "b" ] [] ["x", 1])"));
    // The old entry must disappear, which shows that a read replaces the contents and does not
    // append to them. The empty array in the second read checks the same for "a" and "b".
    std::vector<std::string> values = {"old"};
    ASSERT_TRUE(reader.read_string_array(values));
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(reader.read_string_array(values));
    EXPECT_TRUE(values.empty());
    const auto bad = reader.read_string_array(values);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "invalid type: integer `1`, expected a string at line 1 column 24");
}

// A record of the reader's own: one required field, one optional.
constexpr std::array<std::string_view, 2> kPairFields = {"key", "note"};
// The 1 is the number of required fields, counted from the front of kPairFields, so "key" must be
// present and "note" may be missing.
constexpr JsonRecord kPair{"struct Pair", kPairFields, 1};

std::string pair_value(std::string_view text) {
    JsonReader reader(json_source_from_string(text));
    std::string key;
    // The "-" survives when the input has no note, which shows that the reader leaves an absent
    // optional field untouched.
    std::string note = "-";
    // The callback gets the field's index in kPairFields, 0 for key and 1 for note, whether the
    // record came as an object or as an array. It reads the value from the same reader, which then
    // carries on behind it.
    auto read = reader.read_record(
        kPair, [&](std::size_t field) { return reader.read_string(field == 0 ? key : note); });
    if (read) read = reader.finish();
    return read ? key + "/" + note : "error: " + read.error().message;
}

TEST(JsonReader, Records) {
    EXPECT_EQ(pair_value(R"({"key":"k"})"), "k/-");
    // Members may come in any order, and the unknown "other" is skipped together with its nested
    // value.
    EXPECT_EQ(pair_value(R"({"note":"n","other":[{}],"key":"k"})"), "k/n");
    EXPECT_EQ(pair_value(R"(["k"])"), "k/-");
    EXPECT_EQ(pair_value(R"(["k","n"])"), "k/n");
    // A missing field can be known only at the closing brace, which is column 12.
    EXPECT_EQ(pair_value(R"({"note":"n"})"), "error: missing field `key` at line 1 column 12");
    // The message names the full count of 2 elements, although one element is enough, as `["k"]`
    // above shows.
    EXPECT_EQ(pair_value(R"([])"),
              "error: invalid length 0, expected struct Pair with 2 elements at line 1 column 2");
    EXPECT_EQ(pair_value(R"(["k","n","x"])"), "error: trailing characters at line 1 column 10");
    EXPECT_EQ(pair_value(R"(["k","n",])"), "error: trailing comma at line 1 column 10");
    // The second name ends in column 16, so the duplicate is refused before its value is read.
    EXPECT_EQ(pair_value(R"({"key":"a","key":"b"})"),
              "error: duplicate field `key` at line 1 column 16");
    EXPECT_EQ(pair_value("false"),
              "error: invalid type: boolean `false`, expected struct Pair at line 1 column 5");
    // Member names are matched after escapes are decoded.
    EXPECT_EQ(pair_value(R"({"k\u0065y":"k"})"), "k/-");
}

TEST(JsonReader, MapsAndSequencesHandOverNamesAndIndexes) {
    JsonReader reader(json_source_from_string(R"({"a":[true,null],"b":[],"a":[false]})"));
    std::string seen;
    // The callback's own read consumes the member's value. Traced through: "a:" then indexes 0 and
    // 1, "b:" with no index for the empty array, then "a:" with index 0. Unlike a record, a map
    // hands over a repeated name again.
    auto read = reader.read_map("a map", [&](std::string& name) {
        seen += name + ":";
        return reader.read_sequence("a sequence", [&](std::size_t index) {
            seen += std::to_string(index);
            return reader.skip_value();
        });
    });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(seen, "a:01b:a:0");
}

// Skips one value, requires the end of input after it, and returns "ok" or the bare error message
// without the "error: " prefix used above.
std::string skipped(std::string_view text) {
    JsonReader reader(json_source_from_string(text));
    auto read = reader.skip_value();
    if (read) read = reader.finish();
    return read ? "ok" : read.error().message;
}

TEST(JsonReader, SkipsAnyValue) {
    EXPECT_EQ(skipped(R"({"a":[1,-2.5e+3,true,false,null,"s\"",{},[]],"b":{"c":{"d":0}}})"), "ok");
    // Skipping checks the grammar of a number but not its range, while reading 1e309 where a
    // string is expected fails.
    EXPECT_EQ(skipped("1e999999"), "ok");
    EXPECT_EQ(skipped("-"), "EOF while parsing a value at line 1 column 1");
    EXPECT_EQ(skipped("[1 2]"), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(skipped("{\"a\" 1}"), "expected `:` at line 1 column 6");
    EXPECT_EQ(skipped("{\"a\":1"), "EOF while parsing an object at line 1 column 6");
    EXPECT_EQ(skipped("[1,"), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(skipped("\"\\q\""), "invalid escape at line 1 column 3");
    EXPECT_EQ(skipped("1 2"), "trailing characters at line 1 column 3");
    // A leading zero must stand alone, so the fault is at the digit after it.
    EXPECT_EQ(skipped("01"), "invalid number at line 1 column 2");
    EXPECT_EQ(skipped("+1"), "expected value at line 1 column 1");
    EXPECT_EQ(skipped(".5"), "expected value at line 1 column 1");
    EXPECT_EQ(skipped("1.e5"), "invalid number at line 1 column 3");
    // A byte order mark is not accepted as white space, so its first byte is already the fault.
    EXPECT_EQ(skipped("\xef\xbb\xbf{}"), "expected value at line 1 column 1");
}

TEST(JsonReader, NestingLimit) {
    // 128 open levels are allowed, and the 129th bracket fails at its own column.
    EXPECT_EQ(skipped(std::string(128, '[') + std::string(128, ']')), "ok");
    EXPECT_EQ(skipped(std::string(129, '[') + std::string(129, ']')),
              "recursion limit exceeded at line 1 column 129");
    std::string objects;
    // Each level adds the 5 bytes {"k": and so 128 levels take 640 bytes. One more object opens at
    // column 641, where the limit strikes. Arrays and objects share this limit, but the scalar 1
    // adds no level.
    for (int i = 0; i < 128; ++i) objects += "{\"k\":";
    EXPECT_EQ(skipped(objects + "1" + std::string(128, '}')), "ok");
    EXPECT_EQ(skipped(objects + "{}" + std::string(128, '}')),
              "recursion limit exceeded at line 1 column 641");
    // A million brackets stop at the same place, so the depth reached does not grow with the
    // input.
    EXPECT_EQ(skipped(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, PositionsCountLineFeedsOnly) {
    EXPECT_EQ(skipped("\r\n\r\n  [\r\n1,\t\n x]"), "expected value at line 5 column 2");
    EXPECT_EQ(skipped("[\n"), "EOF while parsing a list at line 2 column 0");
    EXPECT_EQ(skipped("[1,\n"), "EOF while parsing a value at line 2 column 0");
    EXPECT_EQ(skipped("tr\nue"), "expected ident at line 2 column 0");
    EXPECT_EQ(skipped("\"\xc3\n\""), "invalid unicode code point at line 2 column 0");
}

// Byte mutations of valid documents must give the same outcome in 1-byte chunks as whole,
// and never crash or hang.
TEST(JsonReader, MutatedDocumentsGiveTheSameFaultsInAnyChunks) {
    const std::string seeds[] = {
        R"({"p":[{"version":"1.0","hash":"abc","url":"http://x/y","depends":["a","b@1"]}],)"
        R"("q":[["2","h","u"],["3","h","u",[]]],"r":[]})",
        R"({"x":[1,-2.5e+3,true,false,null,"s\"\u00e9\ud83d\ude00",{},[[]]],"y":{"z":{}}})",
        "{\n  \"name\": \"n\",\n  \"list\": [1, 2.0e1, \"é€\"]\n}\n",
    };
    // Mixes structural characters, the characters of numbers and literals, and bytes that are
    // wrong in most places, so that edits hit many different checks.
    const std::string alphabet = "{}[]:,\"\\ \n\t0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xff";
    // The fixed seed gives the same sequence of edits on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    const auto run = [](std::string_view text, std::size_t chunk) {
        JsonReader reader(json_source_in_chunks(text, chunk));
        auto read = reader.skip_value();
        if (read) read = reader.finish();
        return read ? std::string("ok") : read.error().message;
    };
    int faults = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[static_cast<std::size_t>(round) % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The remainder needs a text that is not empty, which the refill after each edit
            // ensures.
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    // Removes up to 4 bytes. Near the end erase() stops at the end of the text, so
                    // the count needs no check.
                    text.erase(at, 1 + random() % 4);
                    break;
                default:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
            }
            if (text.empty()) text.push_back('{');
        }
        // The text's own size serves as the chunk limit, so the source may hand over everything at
        // once. This outcome is the yardstick for the small chunks.
        const std::string whole = run(text, text.size());
        if (whole != "ok") ++faults;
        // One-byte chunks allow a refill between any two bytes, even inside an escape, a literal
        // or a multi-byte character. Chunks of 5 put the cuts elsewhere.
        EXPECT_EQ(run(text, 1), whole) << text;
        EXPECT_EQ(run(text, 5), whole) << text;
    }
    // Guards the test itself: if the edits mostly left valid documents, the comparisons would say
    // little about errors. More than 1000 of the 3000 rounds must fail.
    EXPECT_GT(faults, 1000);
}

}  // namespace
}  // namespace vesk::formats
