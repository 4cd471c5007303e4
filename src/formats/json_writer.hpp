#pragma once
// A small JSON writer for the query commands' documents: compact, members in the order they
// are written, strings escaped exactly (quotation mark, backslash and control characters;
// other text kept as UTF-8, an invalid byte written as U+FFFD so the document stays valid).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::formats {

struct JsonWriter {
    std::string out;
    std::vector<bool> has_items;  // per open object or array: whether it holds a member yet
    bool after_key = false;       // a member name was written; its value comes next
};

/// Appends `text` to `out` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

void begin_object(JsonWriter& writer);
void end_object(JsonWriter& writer);
void begin_array(JsonWriter& writer);
void end_array(JsonWriter& writer);

/// Writes the name of the next member of the open object; its value follows.
void key(JsonWriter& writer, std::string_view name);

void string_value(JsonWriter& writer, std::string_view text);
void number_value(JsonWriter& writer, std::int64_t number);
void bool_value(JsonWriter& writer, bool flag);
void null_value(JsonWriter& writer);

/// Writes `json`, a whole value written by another writer, as the next value.
void raw_value(JsonWriter& writer, std::string_view json);

/// Writes a whole array of strings.
void string_array(JsonWriter& writer, const std::vector<std::string>& items);

/// Starts a query document: `{"schema":1` with the object left open for its members, with
/// room for `expected_size` bytes taken at once (room never written costs no memory).
JsonWriter begin_document(std::size_t expected_size = 0);

/// Closes the document's object and gives its text, ended by a line feed.
std::string end_document(JsonWriter& writer);

}  // namespace vesk::formats
