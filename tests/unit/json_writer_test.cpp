/*
 * Checks the exact bytes of JSON built by appending to a writer, and the reading of stored UTC
 * time texts. String cases run through the escaping function alone. The document test calls the
 * writer functions in output order, since nothing is rearranged afterwards, and compares the
 * finished text as a whole.
 */
#include "formats/json_writer.hpp"
#include "formats/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::formats {
namespace {

TEST(JsonWriterEscaping, StringsAreEscapedExactlyAndKeepUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain /usr/bin", R"("plain /usr/bin")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir\\", R"("C:\\dir\\")"},
        {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
        {std::string("nul\0one\x01\x1f", 9), R"("nul\u0000one\u0001\u001f")"},
        {"del\x7f kept", "\"del\x7f kept\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
    };
    for (const auto& [text, expected] : cases) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, expected) << text;
    }
}

TEST(JsonWriterDocument, MembersInWrittenOrderWithCommasOnlyBetween) {
    // The document starts as an open object that already holds "schema":1, so even the first key
    // written here needs a comma before it.
    JsonWriter json = begin_document();
    key(json, "packages");
    begin_array(json);
    begin_object(json);
    key(json, "name");
    string_value(json, "b");
    key(json, "held");
    bool_value(json, false);
    key(json, "at");
    number_value(json, -1700000000);
    key(json, "to");
    null_value(json);
    key(json, "depends");
    string_array(json, {"x", "y"});
    key(json, "none");
    string_array(json, {});
    end_object(json);
    begin_object(json);
    end_object(json);
    end_array(json);
    key(json, "raw");
    raw_value(json, "[1]");
    key(json, "ok");
    bool_value(json, true);
    EXPECT_EQ(end_document(json),
              "{\"schema\":1,\"packages\":[{\"name\":\"b\",\"held\":false,\"at\":-1700000000,"
              "\"to\":null,\"depends\":[\"x\",\"y\"],\"none\":[]},{}],\"raw\":[1],\"ok\":true}\n");
}

TEST(JsonTimes, StoredTimeTextsReadBackAsSecondsSinceTheEpoch) {
    // 2026-01-02 starts at second 1767312000, and 03:04:05 adds 11045, which gives 1767323045.
    // Other separators, missing parts, month 13 and a sign in place of a digit give no value.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"2026-01-02 03:04:05", 1767323045},
        {"9999-12-31 23:59:59", 253402300799},
        {"2026-01-02T03:04:05", std::nullopt},
        {"2026-01-02 03:04", std::nullopt},
        {"2026-13-02 03:04:05", std::nullopt},
        {"2026-01-02 03:04:+5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_utc_text(text), seconds) << text;
    EXPECT_EQ(parse_utc_text(utc_text(1700000000)), 1700000000);
}

}  // namespace
}  // namespace vesk::formats
