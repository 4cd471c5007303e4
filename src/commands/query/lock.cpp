/*
 * Prints the name, version and archive digest of the installed packages, as a text lock or as
 * JSON. print_lock reads the rows, checks each digest while building the text, and only then
 * prints one of the two forms.
 */
#include "commands/query/lock.hpp"

#include <fmt/format.h>

#include "commands/installed.hpp"
#include "formats/json_writer.hpp"
#include "store/archive_digests.hpp"

namespace vesk::query {
namespace {

// Needs a digest in every row, since it dereferences each without a test; print_lock calls it only
// after its loop has checked them all.
std::string lock_json(const std::vector<store::ArchiveDigest>& rows) {
    formats::JsonWriter json = formats::begin_document();
    formats::key(json, "packages");
    formats::begin_array(json);
    for (const auto& row : rows) {
        formats::begin_object(json);
        formats::key(json, "name");
        formats::string_value(json, row.name);
        formats::key(json, "version");
        formats::string_value(json, row.version);
        formats::key(json, "sha256");
        formats::string_value(json, *row.sha256);
        formats::end_object(json);
    }
    formats::end_array(json);
    return formats::end_document(json);
}

}  // namespace

Result<void> print_lock(const commands::Context& context, bool json) {
    auto rows = store::installed_archive_digests(context.local_db);
    if (!rows) return commands::read_failure(rows.error());
    // Built whole first: a package without a digest leaves no partial lock behind.
    std::string out = "# vesk lock 1\n";
    // Runs for JSON output too, although its text is then unused, because the digest check inside
    // guards both forms.
    for (const auto& row : *rows) {
        if (!row.sha256) {
            return fail(
                fmt::format("ERROR: Package '{}' has no recorded archive digest; "
                            "reinstall it",
                            row.name));
        }
        fmt::format_to(std::back_inserter(out), "{} {} {}\n", row.name, row.version, *row.sha256);
    }
    fmt::print("{}", json ? lock_json(*rows) : out);
    return {};
}

}  // namespace vesk::query
