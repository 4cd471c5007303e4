// The lock file of `add --locked`: a text either fails at one of its lines, or starts with the
// header and gives entries of distinct safe names and 64-digit lowercase digests, each one
// line of the text in order, which written back out read the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "commands/add/lock_file.hpp"
#include "fuzz_support.hpp"
#include "system/manifest.hpp"

namespace {

using vesk::fuzz::check;

// Counts lines as newlines plus one, the upper limit for the line number in a parse error. The
// entry point parses the text and hands a failure to check_failure, which takes the error message
// apart. On success it walks the entries with a position that moves forward through the text,
// while building a normalised copy. That copy is parsed again and compared entry by entry.
std::size_t line_count(std::string_view text) {
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    return lines;
}

void check_failure(std::string_view message, std::string_view text) {
    constexpr std::string_view kPrefix = "ERROR: f.lock:";
    constexpr std::string_view kSuffix = ": malformed lock line";
    check(message.starts_with(kPrefix) && message.ends_with(kSuffix), "an odd error");
    const std::string_view digits =
        message.substr(kPrefix.size(), message.size() - kPrefix.size() - kSuffix.size());
    // With no digits between prefix and suffix this stays 0 and fails the range check below; the
    // digits "12" give 1 * 10 + 2 = 12.
    std::size_t line = 0;
    for (const char c : digits) {
        check(c >= '0' && c <= '9', "a line number that is not a number");
        line = line * 10 + static_cast<std::size_t>(c - '0');
    }
    check(line >= 1 && line <= line_count(text), "an error at a line the text lacks");
    if (line > 1) check(text.starts_with(vesk::add::kLockHeader), "a bad header passed over");
}

bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = vesk::add::parse_lock(text, "f.lock");
    if (!entries) {
        check_failure(entries.error().message, text);
        return 0;
    }
    const std::string header = std::string(vesk::add::kLockHeader);
    // The header must be the whole text or end at a newline; a longer first line that merely
    // begins with it does not count.
    check(text == header || text.starts_with(header + "\n"), "read without the header line");

    std::unordered_set<std::string> names;
    // This is the position of the newline that ends the header, which the search for the first
    // entry needs as its leading "\n".
    std::size_t from = header.size();
    std::string again = header + "\n";
    for (const auto& entry : *entries) {
        check(!entry.name.empty() && !entry.version.empty(), "an empty name or version");
        check(vesk::system::is_safe_name(entry.name) && vesk::system::is_safe_name(entry.version),
              "an unsafe name or version");
        check(is_digest(entry.sha256), "a digest that is not 64 lowercase hex digits");
        check(names.insert(entry.name).second, "a name locked twice");
        const std::string line = entry.name + " " + entry.version + " " + entry.sha256;
        check(line.find('\n') == std::string::npos, "an entry that spans lines");
        // The leading newline ties the match to the start of a line, so an entry cannot match in
        // the middle of one.
        const std::size_t at = text.find("\n" + line, from);
        check(at != std::string_view::npos, "an entry that is not a line of the text, in order");
        // The position moves past the newline and the line: a match at 40 with a 70-character line
        // gives 111, where the next line's leading newline may stand.
        from = at + 1 + line.size();
        check(from == text.size() || text[from] == '\n', "an entry that is part of a line");
        again += line + "\n";
    }
    const auto reread = vesk::add::parse_lock(again, "f.lock");
    check(reread.has_value() && reread->size() == entries->size(), "written back out, fails");
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& a = (*entries)[i];
        const auto& b = (*reread)[i];
        check(a.name == b.name && a.version == b.version && a.sha256 == b.sha256,
              "written back out, reads differently");
    }
    return 0;
}
