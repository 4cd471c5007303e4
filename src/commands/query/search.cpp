/*
 * Lists the newest available versions that match the terms and marks those whose name is
 * installed. Installed names and versions go into a map first; one pass over the cache then calls
 * a visitor for each match, which adds a text line or a JSON object to a buffer. Output is written
 * after that pass has succeeded.
 */
#include "commands/query/search.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unordered_map>

#include "commands/installed.hpp"
#include "commands/query/output.hpp"
#include "formats/json_writer.hpp"
#include "store/queries.hpp"

namespace vesk::query {

Result<bool> search_packages(const std::vector<std::string>& terms,
                             const commands::Context& context, bool json) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    auto installed = store::list_installed_by_name(context.local_db);
    if (!installed) return commands::read_failure(installed.error());
    std::unordered_map<std::string, std::string> installed_versions;
    for (auto& package : *installed) {
        installed_versions.emplace(std::move(package.name), std::move(package.version));
    }
    // Printed only once the whole cache was read, so a read error leaves no partial list.
    fmt::memory_buffer out;
    formats::JsonWriter document = formats::begin_document();
    formats::key(document, "results");
    formats::begin_array(document);
    // Set by the JSON visitor alone; the text form tells whether anything matched from the size of
    // `out`.
    bool any = false;
    auto write = [&](const store::CachedVersion& found) {
        any = true;
        formats::begin_object(document);
        formats::key(document, "name");
        formats::string_value(document, found.name);
        formats::key(document, "version");
        formats::string_value(document, found.version);
        formats::key(document, "repository");
        formats::string_value(document, found.repository);
        formats::key(document, "installed");
        // True whichever version is installed, even when it differs from the version listed here.
        formats::bool_value(document, installed_versions.contains(found.name));
        formats::end_object(document);
    };
    auto print = [&](const store::CachedVersion& found) {
        fmt::format_to(std::back_inserter(out), "{} {} ({})", found.name, found.version,
                       found.repository);
        if (auto it = installed_versions.find(found.name); it != installed_versions.end()) {
            // With 1.2 installed, a found 1.2 is marked "[installed]" and a found 1.3 "[installed:
            // 1.2]".
            if (it->second == found.version) {
                fmt::format_to(std::back_inserter(out), " [installed]");
            } else {
                fmt::format_to(std::back_inserter(out), " [installed: {}]", it->second);
            }
        }
        out.push_back('\n');
    };
    // The output form is picked once here, so the query below is written once for both. The
    // lambdas capture locals by reference and must not outlive this call.
    std::function<void(const store::CachedVersion&)> visit = print;
    if (json) visit = write;
    auto providing = store::names_providing(context.cache_db, terms);
    if (!providing) return commands::read_failure(providing.error());
    auto searched = store::for_each_newest_version(context.cache_db, facts->repositories, terms,
                                                   visit, *providing);
    if (!searched) return commands::read_failure(searched.error());
    if (json) {
        formats::end_array(document);
        print_text(formats::end_document(document));
        // The document is printed even without a match; the result still tells the caller that
        // nothing was found.
        return any;
    }
    if (out.size() == 0) return false;
    std::fwrite(out.data(), 1, out.size(), stdout);
    return true;
}

}  // namespace vesk::query
