/*
 * Lists the manifest lines of the named installed packages, as plain text or as one JSON document.
 * read_manifests first looks each name up in the local database and then loads its manifest lines;
 * list_files formats the collected pairs. Names stay in command-line order and are not checked for
 * duplicates, so a name given twice is read and listed twice.
 */
#include "commands/query/files.hpp"

#include <fmt/format.h>

#include "commands/installed.hpp"
#include "commands/query/output.hpp"
#include "formats/json_writer.hpp"
#include "store/queries.hpp"

namespace vesk::query {
namespace {

// Each named package with its manifest's lines, in command-line order.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> read_manifests(
    const std::vector<std::string>& names, const commands::Context& context) {
    std::vector<std::pair<std::string, std::vector<std::string>>> all;
    for (const auto& name : names) {
        auto row = store::find_installed(context.local_db, name);
        if (!row) return commands::read_failure(row.error());
        // The outer result reports a failed read and the inner optional an absent package; only
        // the second gets this message. The first such name ends the whole command.
        if (!*row) return fail(fmt::format("ERROR: Package '{}' is not installed", name));
        auto lines = commands::manifest_lines(context.root, name);
        if (!lines) return std::unexpected(lines.error());
        all.emplace_back(name, std::move(*lines));
    }
    return all;
}

}  // namespace

Result<void> list_files(const std::vector<std::string>& names, const commands::Context& context,
                        bool json) {
    // Everything is read before anything is printed, so a failure prints nothing.
    auto manifests = read_manifests(names, context);
    if (!manifests) return std::unexpected(manifests.error());
    if (json) {
        // {"package":"","path":""}, plus a comma: the room each line takes, escapes aside.
        constexpr std::size_t kMemberBytes = 26;
        std::size_t size = 0;
        for (const auto& [name, lines] : *manifests) {
            // For the name zlib and the line /usr/lib/libz.so this adds 26 + 4 + 16 = 46 bytes.
            // Characters that need escaping take more, so the sum is an estimate and not an upper
            // limit.
            for (const auto& line : lines) size += kMemberBytes + name.size() + line.size();
        }
        formats::JsonWriter writer = formats::begin_document(size + 64);
        formats::key(writer, "files");
        formats::begin_array(writer);
        for (const auto& [name, lines] : *manifests) {
            for (const auto& line : lines) {
                formats::begin_object(writer);
                formats::key(writer, "package");
                formats::string_value(writer, name);
                formats::key(writer, "path");
                formats::string_value(writer, line);
                formats::end_object(writer);
            }
        }
        formats::end_array(writer);
        print_text(formats::end_document(writer));
        return {};
    }
    std::string out;
    for (const auto& [name, lines] : *manifests) {
        for (const auto& line : lines) {
            fmt::format_to(std::back_inserter(out), "{} {}\n", name, line);
        }
    }
    print_text(out);
    return {};
}

}  // namespace vesk::query
