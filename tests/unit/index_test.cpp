/*
 * Checks read_index from end to end by comparing its result, flattened to text, with expected
 * text. One shared table pairs JSON documents with either the packages they yield or the exact
 * error message and position. One test feeds each row as a whole string, and a second feeds the
 * same rows in small pieces and expects identical results. Two further tests build their own
 * input: a document of 5000 packages, and a source that fails at a chosen offset. A change to the
 * parser's wording, its columns or the order of its checks will therefore show up as failing rows.
 */
#include "commands/update/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace vesk::update {
namespace {

// The index as one line per package, sorted: "name: version|hash|url|dep,dep; ...".
std::string render(const Result<RepositoryIndex>& index) {
    // A failed result becomes "error: " plus the message. The suffix for causes makes a stray
    // cause visible: no expected text in the table contains it, so each error row also asserts
    // that the cause list is empty.
    if (!index) {
        return "error: " + index.error().message +
               (index.error().causes.empty() ? "" : " (with causes)");
    }
    // Copying into an ordered map makes the text independent of the iteration order of
    // RepositoryIndex. Without it, the rows with several packages could not be compared with a
    // fixed string.
    const std::map<std::string, std::vector<PackageVersion>> sorted(index->begin(), index->end());
    std::string out;
    for (const auto& [name, versions] : sorted) {
        out += name + ":";
        // Versions are not sorted here, so their order in the list is part of what gets compared.
        // In the duplicate package row, "p" must give 2 and then 3, with nothing left of the
        // earlier version 1.
        for (const auto& v : versions) {
            // The bar after the url is written even when there are no dependencies, so such a
            // version reads "1|h|u|;". An omitted depends and an empty one give the same text.
            out += " " + v.version + "|" + v.hash + "|" + v.url + "|";
            for (std::size_t i = 0; i < v.depends.size(); ++i) {
                // A comma goes before each element but the first, so "bar" and "baz@2" give
                // "bar,baz@2".
                out += (i ? "," : "") + v.depends[i];
            }
            out += ";";
        }
        // The line ends here even when the package has no versions, so an empty list shows as "a:"
        // and is not mistaken for an absent package.
        out += "\n";
    }
    // An index without packages gives an empty string, which is what the row for "{}" expects. It
    // cannot be confused with a failure, since that text starts with "error: ".
    return out;
}

// One table row. The first member is printed when a comparison fails, and the last must equal the
// output of render character for character.
struct Case {
    const char* what;
    std::string document;
    std::string expected;
};

// Gives the opening brackets followed by as many closing ones, so 2 yields "[[]]". The rows place
// the result inside three open levels (object, array, object): 125 makes 128 levels, which is
// accepted, and 126 makes 129, which is rejected.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Several rows fix which fault is reported first. With a repeated "url" that also lacks its colon,
// the duplicate is reported at column 22, the end of the second name, so the name is checked
// before the colon is looked for. A number such as 1e999 passes in a skipped member but is out of
// range as a version.
const std::vector<Case>& cases() {
    // Built once on first use and shared by both table tests. In the expected positions, lines
    // count from 1 and columns count the bytes consumed on the line, so a multi-byte character
    // takes several columns. A wrong string is reported at its closing quote and a wrong map or
    // array at its opening bracket: in {"p":{}} the inner brace is column 6. Column 0 means that a
    // line feed was the last byte read.
    static const std::vector<Case> table = {
        // Accepted documents.
        {"empty object", "{}", ""},
        {"blank around", " \n\t{ }\r\n ", ""},
        {"package with no versions", R"({"a":[]})", "a:\n"},
        {"object form",
         R"({"foo":[{"version":"1.0","hash":"h1","url":"u1","depends":["bar","baz@2"]},)"
         R"({"version":"2.0","hash":"h2","url":"u2"}],"bar":[{"url":"u","hash":"h","version":"1"}]})",
         "bar: 1|h|u|;\nfoo: 1.0|h1|u1|bar,baz@2; 2.0|h2|u2|;\n"},
        {"array form", R"({"p":[["1","h","u"],["2","h2","u2",["x","y@1"]],["3","h3","u3",[]]]})",
         "p: 1|h|u|; 2|h2|u2|x,y@1; 3|h3|u3|;\n"},
        {"extra members of every shape",
         R"({"p":[{"x":null,"version":"1","y":true,"z":false,"n":-1.5e3,"i":0,"hash":"h",)"
         R"("o":{"a":[1,{"b":"c"}],"a":2},"l":[],"s":"\u00e9\n","url":"u","e":{},"big":1e999,)"
         R"("x":"again"}]})",
         "p: 1|h|u|;\n"},
        {"duplicate package replaces the earlier list",
         R"({"p":[["1","h","u"]],"q":[],"p":[["2","h2","u2"],["3","h3","u3"]]})",
         "p: 2|h2|u2|; 3|h3|u3|;\nq:\n"},
        {"white space everywhere",
         "\n { \"p\" :\t[ [ \"1\" , \"h\" ,\r\n \"u\" , [ ] ] , { \"version\" : \"2\" , \"hash\" :"
         " \"h\" , \"url\" : \"u\" } ] } \n",
         "p: 1|h|u|; 2|h|u|;\n"},
        {"escapes and unicode",
         R"({"p\u00e9\ud83d\ude00":[{"version":"1\"\\\/\b\f\n\r\t","hash":"é€😀","url":"\u0041"}]})",
         "pé😀: 1\"\\/\b\f\n\r\t|é€😀|A|;\n"},
        {"128 levels with the deepest in a skipped member",
         R"({"p":[{"version":"1","hash":"h","url":"u","x":)" + nested(125) + "}]}", "p: 1|h|u|;\n"},

        // Shape faults.
        {"empty input", "", "error: EOF while parsing a value at line 1 column 0"},
        {"blank input", "  \n  ", "error: EOF while parsing a value at line 2 column 2"},
        {"top level array", "[]",
         "error: invalid type: sequence, expected a map at line 1 column 1"},
        {"top level null", " null", "error: invalid type: null, expected a map at line 1 column 5"},
        {"top level string", R"("x")",
         "error: invalid type: string \"x\", expected a map at line 1 column 3"},
        {"top level number", "12 ",
         "error: invalid type: integer `12`, expected a map at line 1 column 2"},
        {"package value is a map", R"({"p":{}})",
         "error: invalid type: map, expected a sequence at line 1 column 6"},
        {"package value is a string", R"({"p":"x"})",
         "error: invalid type: string \"x\", expected a sequence at line 1 column 8"},
        {"version entry is a number", R"({"p":[1]})",
         "error: invalid type: integer `1`, expected struct PackageVersion at line 1 column 7"},
        {"version entry is a string", R"({"p":["a\"b"]})",
         "error: invalid type: string \"a\\\"b\", expected struct PackageVersion at line 1 column "
         "12"},
        {"numeric version", R"({"p":[{"version":1.0,"hash":"h","url":"u"}]})",
         "error: invalid type: floating point `1.0`, expected a string at line 1 column 20"},
        {"null version", R"({"p":[{"version":null}]})",
         "error: invalid type: null, expected a string at line 1 column 21"},
        {"boolean hash", R"({"p":[{"hash":true}]})",
         "error: invalid type: boolean `true`, expected a string at line 1 column 18"},
        {"negative integer url", R"({"p":[{"url":-1}]})",
         "error: invalid type: integer `-1`, expected a string at line 1 column 15"},
        {"exponent", R"({"p":[["1",1e2]]})",
         "error: invalid type: floating point `100.0`, expected a string at line 1 column 14"},
        {"integer past 64 bits", R"({"p":[[18446744073709551616]]})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected a string at line "
         "1 column 27"},
        {"largest integer", R"({"p":[[18446744073709551615]]})",
         "error: invalid type: integer `18446744073709551615`, expected a string at line 1 column "
         "27"},
        {"negative zero", R"({"p":[[-0]]})",
         "error: invalid type: floating point `-0.0`, expected a string at line 1 column 9"},
        {"small fraction", R"({"p":[[0.00012]]})",
         "error: invalid type: floating point `0.00012`, expected a string at line 1 column 14"},
        {"number out of range", R"({"p":[{"x":1e999,"version":-1e999}]})",
         "error: number out of range at line 1 column 33"},
        {"map as version", R"({"p":[{"version":{}}]})",
         "error: invalid type: map, expected a string at line 1 column 18"},
        {"depends not an array", R"({"p":[{"version":"1","hash":"h","url":"u","depends":"x"}]})",
         "error: invalid type: string \"x\", expected a sequence at line 1 column 55"},
        {"null depends", R"({"p":[["1","h","u",null]]})",
         "error: invalid type: null, expected a sequence at line 1 column 23"},
        {"depends element not a string", R"({"p":[["1","h","u",["a",2]]]})",
         "error: invalid type: integer `2`, expected a string at line 1 column 25"},
        {"missing hash", R"({"p":[{"version":"1","url":"u"}]})",
         "error: missing field `hash` at line 1 column 31"},
        {"missing everything", R"({"p":[{}]})",
         "error: missing field `version` at line 1 column 8"},
        {"missing hash spoils the valid entries before it",
         R"({"a":[["1","h","u"]],"p":[{"version":"1","url":"u"}]})",
         "error: missing field `hash` at line 1 column 51"},
        {"duplicate url", R"({"p":[{"url":"a","url":"b"}]})",
         "error: duplicate field `url` at line 1 column 22"},
        {"duplicate depends", R"({"p":[{"depends":[],"depends":[]}]})",
         "error: duplicate field `depends` at line 1 column 29"},
        {"duplicate field before a missing colon", R"({"p":[{"url":"a","url" "b"}]})",
         "error: duplicate field `url` at line 1 column 22"},
        {"array form too short", R"({"p":[["1","h"]]})",
         "error: invalid length 2, expected struct PackageVersion with 4 elements at line 1 "
         "column 15"},
        {"array form empty", R"({"p":[[ ]]})",
         "error: invalid length 0, expected struct PackageVersion with 4 elements at line 1 "
         "column 9"},
        {"array form fifth element", R"({"p":[["1","h","u",[], "x"]]})",
         "error: trailing characters at line 1 column 24"},

        // Syntax faults.
        {"text after the object", "{} x", "error: trailing characters at line 1 column 4"},
        {"second closing brace", "{}}", "error: trailing characters at line 1 column 3"},
        {"second document", "{}\n{}", "error: trailing characters at line 2 column 1"},
        {"cut after [", R"({"p":[)", "error: EOF while parsing a list at line 1 column 6"},
        {"cut in entry list", R"({"p":[["1")",
         "error: EOF while parsing a list at line 1 column 10"},
        {"cut after name", R"({"p")", "error: EOF while parsing an object at line 1 column 4"},
        {"cut after colon", R"({"p":)", "error: EOF while parsing a value at line 1 column 5"},
        {"cut in a string", R"({"p":["1)", "error: EOF while parsing a string at line 1 column 8"},
        {"cut in a name", R"({"pa)", "error: EOF while parsing a string at line 1 column 4"},
        {"cut after {", "{", "error: EOF while parsing an object at line 1 column 1"},
        {"cut after a member", "{\"p\":[]\n",
         "error: EOF while parsing an object at line 2 column 0"},
        {"cut after a comma", R"({"p":[],)", "error: EOF while parsing a value at line 1 column 8"},
        {"cut after an element comma", R"({"p":[["1","h","u"],)",
         "error: EOF while parsing a value at line 1 column 20"},
        {"cut in an escape", R"({"p\)", "error: EOF while parsing a string at line 1 column 4"},
        {"cut in a unicode escape", R"({"p\u00)",
         "error: EOF while parsing a string at line 1 column 7"},
        {"cut in a literal", R"({"p":[{"x":tr)",
         "error: EOF while parsing a value at line 1 column 13"},
        {"cut in a number", R"({"p":[{"x":-)",
         "error: EOF while parsing a value at line 1 column 12"},
        {"cut in a skipped object", R"({"p":[{"x":{"a":1)",
         "error: EOF while parsing an object at line 1 column 17"},
        {"missing colon", R"({"p" []})", "error: expected `:` at line 1 column 6"},
        {"missing comma in object", R"({"p":[] "q":[]})",
         "error: expected `,` or `}` at line 1 column 9"},
        {"missing comma in array", R"({"p":[["1" "h"]]})",
         "error: expected `,` or `]` at line 1 column 12"},
        {"key not a string", "{1:[]}", "error: key must be a string at line 1 column 2"},
        {"key not a string after comma", R"({"p":[], q:[]})",
         "error: key must be a string at line 1 column 10"},
        {"trailing comma in object", R"({"p":[],})", "error: trailing comma at line 1 column 9"},
        {"trailing comma in array", R"({"p":[["1","h","u",],]})",
         "error: trailing comma at line 1 column 20"},
        {"trailing comma in the entry list", R"({"p":[["1","h","u"],]})",
         "error: trailing comma at line 1 column 21"},
        {"comment", "{/*x*/}", "error: key must be a string at line 1 column 2"},
        {"control character in a name", "{\"p\x01\":[]}",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
         "4"},
        {"raw line feed in a string", "{\"a\nb\":[]}",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column "
         "0"},
        {"invalid escape", R"({"p\x":[]})", "error: invalid escape at line 1 column 5"},
        {"invalid hex digit", R"({"p\u00g0":[]})", "error: invalid escape at line 1 column 8"},
        {"lone low surrogate", R"({"\udc00":[]})",
         "error: invalid unicode code point at line 1 column 8"},
        {"high surrogate without escape after it", R"({"\ud800x":[]})",
         "error: invalid unicode code point at line 1 column 9"},
        {"high surrogate before a quote", R"({"\ud800":[]})",
         "error: invalid unicode code point at line 1 column 9"},
        {"high surrogate before another escape", R"({"\ud800\n":[]})",
         "error: invalid unicode code point at line 1 column 10"},
        {"high surrogate before a non-surrogate", R"({"\ud800\u0041":[]})",
         "error: invalid unicode code point at line 1 column 14"},
        {"invalid UTF-8 byte", "{\"\xff\":[]}",
         "error: invalid unicode code point at line 1 column 3"},
        {"cut UTF-8 sequence", "{\"\xc3(\":[]}",
         "error: invalid unicode code point at line 1 column 4"},
        {"overlong UTF-8", "{\"\xe0\x80\x80\":[]}",
         "error: invalid unicode code point at line 1 column 4"},
        {"UTF-8 surrogate", "{\"\xed\xa0\x80\":[]}",
         "error: invalid unicode code point at line 1 column 4"},
        {"invalid UTF-8 in a skipped member", "{\"p\":[{\"x\":\"a\xf4\x90\x80\x80\"}]}",
         "error: invalid unicode code point at line 1 column 15"},
        {"leading zero", R"({"p":[{"version":01}]})", "error: invalid number at line 1 column 19"},
        {"minus alone", R"({"p":[{"version":-}]})", "error: invalid number at line 1 column 19"},
        {"point without digits", R"({"p":[{"version":1.}]})",
         "error: invalid number at line 1 column 20"},
        {"exponent without digits", R"({"p":[{"x":1e+,"version":"1"}]})",
         "error: invalid number at line 1 column 15"},
        {"bad literal", R"({"p":[{"version":tru}]})", "error: expected ident at line 1 column 21"},
        {"bad literal in a skipped member", R"({"p":[{"x":nul,"version":"1"}]})",
         "error: expected ident at line 1 column 15"},
        {"no value", R"({"p":[{"version":x}]})", "error: expected value at line 1 column 18"},
        {"no value in a skipped member", R"({"p":[{"x":]}]})",
         "error: expected value at line 1 column 12"},
        {"single quotes", "{'p':[]}", "error: key must be a string at line 1 column 2"},
        {"positions over lines", "{\n  \"p\": [\n    {\"version\": 1}\n  ]\n}",
         "error: invalid type: integer `1`, expected a string at line 3 column 17"},
        {"129 levels", R"({"p":[{"x":)" + nested(126) + "}]}",
         "error: recursion limit exceeded at line 1 column 137"},
        {"129 levels of objects",
         std::string(R"({"p":[{"x":)") +
             [] {
                 std::string s;
                 // Opens 126 objects on top of the three levels already open, which shows that
                 // objects count towards the limit as arrays do. The prefix is 11 bytes and each
                 // step adds 5, so the last brace stands at 11 + 125 * 5 + 1 = 637, the expected
                 // column. No closing braces are needed, because the error comes at that brace.
                 for (int i = 0; i < 126; ++i) s += "{\"a\":";
                 return s;
             }(),
         "error: recursion limit exceeded at line 1 column 637"},
        {"very deep nesting", R"({"p":[{"x":)" + std::string(100000, '['),
         "error: recursion limit exceeded at line 1 column 137"},
    };
    return table;
}

TEST(ReadIndex, Table) {
    for (const auto& c : cases()) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's
        // description tells which one failed.
        EXPECT_EQ(render(read_index(formats::json_source_from_string(c.document))), c.expected)
            << c.what;
    }
}

// Expects the text and positions of the previous test again, so the parser must carry its state
// across the end of a piece, be it inside a name, an escape, a number or a UTF-8 sequence.
TEST(ReadIndex, SameResultsWhateverTheChunks) {
    for (const auto& c : cases()) {
        // A size of 1 puts a boundary between all neighbouring bytes. The larger sizes move the
        // boundaries to other places, and documents shorter than 64 bytes fit in one piece of that
        // size.
        for (const std::size_t chunk : {1, 2, 3, 7, 64}) {
            EXPECT_EQ(render(read_index(formats::json_source_in_chunks(c.document, chunk))),
                      c.expected)
                << c.what << " in chunks of " << chunk;
        }
    }
}

TEST(ReadIndex, LargeDocumentAcrossBufferRefills) {
    std::string document = "{";
    for (int i = 0; i < 5000; ++i) {
        if (i) document += ",\n";
        // The 64-byte hash alone adds 320000 bytes over 5000 entries, well past the size required
        // below.
        document += "\"package-" + std::to_string(i) + "\": [{\"version\": \"1.0\", \"hash\": \"" +
                    std::string(64, 'a') +
                    "\", \"url\": \"https://example.org/p.tar.zst\", \"depends\": [\"d\"]}]";
    }
    document += "\n}\n";
    // Guards the premise of the test: if the entries were shortened until the document no longer
    // exceeded 196608 bytes, the test would stop here instead of passing without covering long
    // input.
    ASSERT_GT(document.size(), 3 * 64 * 1024u);
    // Since 4093 does not divide 64 KiB, the ends of the pieces drift against blocks of that size:
    // 16 pieces make 65488 bytes, 48 short of 65536. The types are spelled out because the
    // elements of the list must agree with document.size().
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4093}, document.size()}) {
        auto index = read_index(formats::json_source_in_chunks(document, chunk));
        // Has to stop the test on failure, because the lines below read through the result, which
        // holds no index then.
        ASSERT_TRUE(index) << index.error().message;
        // The names are all different, so a smaller count would mean that entries were lost or
        // merged.
        EXPECT_EQ(index->size(), 5000u);
        // Looks at the last package, whose text arrives after all the others, to show that data is
        // still intact at the end of the input.
        EXPECT_EQ(index->at("package-4999").front().hash, std::string(64, 'a'));
        EXPECT_EQ(index->at("package-17").front().depends, std::vector<std::string>{"d"});
    }
    document.back() = 'x';
    const auto late = read_index(formats::json_source_from_string(document));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "trailing characters at line 5001 column 2");
}

// An error from the source must come through with its own message, without a line and column added
// and without its causes.
TEST(ReadIndex, SourceReadErrorIsReportedAlone) {
    const std::string document = R"({"p":[["1","h","u"]],"q":[["2","h","u"]]})";
    // The three offsets fail before the first byte, after the five bytes of {"p": where a plain
    // end of input would be a syntax error, and after the complete document. In the last case the
    // parser already has a valid object, yet the failure must still win over returning the index.
    for (const std::size_t fail_after : {std::size_t{0}, std::size_t{5}, document.size()}) {
        // Declared inside the loop so that each run starts again at the first byte. The source
        // holds it by reference and is used only within the same iteration.
        std::size_t offset = 0;
        formats::JsonSource source = [&](char* buffer,
                                         std::size_t capacity) -> Result<std::size_t> {
            // Tested before copying, so once the limit is reached each further call fails too.
            // Before that point the count returned is at least 1, provided the capacity is not
            // zero.
            if (offset == fail_after) {
                // The cause is supplied only so that the last check of the loop has something that
                // must be dropped.
                return std::unexpected(Error{"connection reset by peer", {"inner detail"}});
            }
            // Small reads make the failure arrive after several successful calls. Given enough
            // capacity, a limit of 5 gives reads of 3 and 2 and then the error, and the full 41
            // bytes give 13 reads of 3 and one of 2. The subtraction cannot wrap, because the
            // offset never passes the limit.
            const std::size_t n = std::min({capacity, std::size_t{3}, fail_after - offset});
            std::copy_n(document.data() + offset, n, buffer);
            offset += n;
            return n;
        };
        const auto index = read_index(source);
        // Stops the test on an unexpected success, since the lines below read the error, which
        // exists only in a failed result.
        ASSERT_FALSE(index) << fail_after;
        EXPECT_EQ(index.error().message, "connection reset by peer") << fail_after;
        EXPECT_TRUE(index.error().causes.empty());
    }
}

}  // namespace
}  // namespace vesk::update
