/*
 * Builds JSON by appending straight to one string, while the writer's state decides where commas
 * go. Keys, values and opening brackets all pass through `separate` first, which reads and updates
 * that state. The caller keeps the structure right: a `key` before each value in an object, and an
 * end call for each begin call.
 */
#include "formats/json_writer.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vesk::formats {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Puts the comma before a member or element, unless a member name was just written.
void separate(JsonWriter& writer) {
    // The comma, if due, went before the member name, so its value only clears the flag.
    if (writer.after_key) {
        writer.after_key = false;
        return;
    }
    // With no open object or array this is the outermost value, which has no siblings.
    if (writer.has_items.empty()) return;
    if (writer.has_items.back()) writer.out += ',';
    writer.has_items.back() = true;
}

void append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    out += "\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
            ++at;
            continue;
        }
        if (byte >= 0x80) {
            // A whole sequence stays in the plain run; length 0 falls through, and only this one
            // byte is replaced.
            if (const std::size_t length = sequence_length(text, at); length > 0) {
                at += length;
                continue;
            }
        }
        // Flushes the run before the escape. For `a"b` this copies `a`, then `plain` becomes 2 and
        // the last append copies `b`.
        out.append(text.data() + plain, at - plain);
        if (byte >= 0x80) {
            out += "\\ufffd";
        } else {
            append_escape(out, byte);
        }
        plain = ++at;
    }
    out.append(text.data() + plain, at - plain);
    out += '"';
}

void begin_object(JsonWriter& writer) {
    separate(writer);
    writer.out += '{';
    // Pushed after `separate`, which must mark the enclosing container and not the new one.
    writer.has_items.push_back(false);
}

void end_object(JsonWriter& writer) {
    writer.has_items.pop_back();
    writer.out += '}';
}

void begin_array(JsonWriter& writer) {
    separate(writer);
    writer.out += '[';
    writer.has_items.push_back(false);
}

void end_array(JsonWriter& writer) {
    writer.has_items.pop_back();
    writer.out += ']';
}

void key(JsonWriter& writer, std::string_view name) {
    separate(writer);
    append_json_string(writer.out, name);
    writer.out += ':';
    writer.after_key = true;
}

void string_value(JsonWriter& writer, std::string_view text) {
    separate(writer);
    append_json_string(writer.out, text);
}

void number_value(JsonWriter& writer, std::int64_t number) {
    separate(writer);
    const fmt::format_int text(number);
    writer.out.append(text.data(), text.size());
}

void bool_value(JsonWriter& writer, bool flag) {
    separate(writer);
    writer.out += flag ? "true" : "false";
}

void null_value(JsonWriter& writer) {
    separate(writer);
    writer.out += "null";
}

void raw_value(JsonWriter& writer, std::string_view json) {
    // The text goes in unchecked and unescaped; only the comma is handled here.
    separate(writer);
    writer.out += json;
}

void string_array(JsonWriter& writer, const std::vector<std::string>& items) {
    begin_array(writer);
    for (const auto& item : items) string_value(writer, item);
    end_array(writer);
}

JsonWriter begin_document(std::size_t expected_size) {
    JsonWriter writer;
    writer.out.reserve(expected_size);
    // Leaves the object marked as holding a member, so the caller's next `key` starts with a
    // comma.
    begin_object(writer);
    key(writer, "schema");
    number_value(writer, 1);
    return writer;
}

std::string end_document(JsonWriter& writer) {
    end_object(writer);
    writer.out += '\n';
    // Moves the text out, so the writer is finished after this call.
    return std::move(writer.out);
}

}  // namespace vesk::formats
