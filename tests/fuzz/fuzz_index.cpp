// The repository index reader. The first byte picks a chunk size; the rest is the document,
// read whole and in chunks, which must give the same result down to the error text. A
// document that reads is written out again and must read back the same.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/update/index.hpp"
#include "formats/json.hpp"
#include "fuzz_support.hpp"

namespace {

using vesk::Result;
using vesk::update::PackageVersion;
using vesk::update::RepositoryIndex;

// Renders a read result, index or error, as one string, so that a single string comparison covers
// both outcomes. The input's document is read twice, whole and in chunks, and the two renderings
// must match. If the whole read succeeded, to_json writes the index as a new document, which is
// read and rendered once more against the first rendering. Rendering sorts packages by name, while
// to_json keeps the index's own iteration order; both leave the versions of a package in their
// stored order.
std::string render(const Result<RepositoryIndex>& index) {
    if (!index) {
        std::string out = "error: " + index.error().message;
        // Causes are part of the text, so two failures with the same message but different causes,
        // or the same causes in another order, count as different.
        for (const auto& cause : index.error().causes) out += "\ncause: " + cause;
        return out;
    }
    const std::map<std::string, std::vector<PackageVersion>> sorted(index->begin(), index->end());
    std::string out;
    for (const auto& [name, versions] : sorted) {
        out += vesk::fuzz::json_string(name) + ":";
        for (const auto& v : versions) {
            out += " " + vesk::fuzz::json_string(v.version) + vesk::fuzz::json_string(v.hash) +
                   vesk::fuzz::json_string(v.url) + "[";
            for (const auto& d : v.depends) out += vesk::fuzz::json_string(d);
            out += "]";
            // Each list gets its own parentheses even when empty, so an entry that moves from
            // provides to conflicts shows: ("a")()() becomes ()("a")().
            for (const auto* list :
                 {&v.relations.provides, &v.relations.conflicts, &v.relations.replaces}) {
                out += "(";
                for (const auto& entry : *list) out += vesk::fuzz::json_string(entry);
                out += ")";
            }
        }
        out += "\n";
    }
    return out;
}

std::string to_json(const RepositoryIndex& index) {
    using vesk::fuzz::json_string;
    std::string out = "{";
    for (const auto& [name, versions] : index) {
        // The text holds just the opening brace before the first package, so a length above 1
        // means that a package came before and a comma is due.
        if (out.size() > 1) out += ",";
        out += json_string(name) + ":[";
        for (std::size_t i = 0; i < versions.size(); ++i) {
            const auto& v = versions[i];
            if (i) out += ",";
            out += "{\"version\":" + json_string(v.version) + ",\"hash\":" + json_string(v.hash) +
                   ",\"url\":" + json_string(v.url) + ",\"depends\":[";
            for (std::size_t j = 0; j < v.depends.size(); ++j) {
                out += (j ? "," : "") + json_string(v.depends[j]);
            }
            out += "]";
            // Pointers avoid copying the lists. All three keys are written even for empty lists,
            // which must then read back as empty.
            const std::pair<const char*, const std::vector<std::string>*> relations[] = {
                {"provides", &v.relations.provides},
                {"conflicts", &v.relations.conflicts},
                {"replaces", &v.relations.replaces}};
            for (const auto& [key, list] : relations) {
                out += std::string(",\"") + key + "\":[";
                for (std::size_t j = 0; j < list->size(); ++j) {
                    out += (j ? "," : "") + json_string((*list)[j]);
                }
                out += "]";
            }
            out += "}";
        }
        out += "]";
    }
    return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The chunk size takes one byte, so an empty input has nothing to read, and size - 1 below
    // would wrap around.
    if (size == 0) return 0;
    // Adding 1 turns the byte's range of 0 to 255 into chunks of 1 to 256, so a chunk size of zero
    // cannot occur.
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto whole = vesk::update::read_index(vesk::formats::json_source_from_string(document));
    const auto chunked =
        vesk::update::read_index(vesk::formats::json_source_in_chunks(document, chunk));
    const std::string whole_text = render(whole);
    vesk::fuzz::check(whole_text == render(chunked), "chunked reading gave another result");

    if (whole) {
        const std::string again = to_json(*whole);
        vesk::fuzz::check(render(vesk::update::read_index(
                              vesk::formats::json_source_from_string(again))) == whole_text,
                          "the index written out again reads differently");
    }
    return 0;
}
