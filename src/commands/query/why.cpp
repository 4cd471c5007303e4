/*
 * Explains an installed package by the chains of dependencies that lead to it from explicitly
 * installed ones. It turns the installed packages' dependencies around into a map from each
 * package to its dependents, then searches that map breadth-first from the named package upwards.
 * Each package reached remembers the next step back, and following those steps gives the chains,
 * printed as text or JSON.
 */
#include "commands/query/why.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "commands/installed.hpp"
#include "formats/json_writer.hpp"
#include "store/ownership.hpp"
#include "store/queries.hpp"

namespace vesk::query {
namespace {

// The installed packages that need each installed package, every list by name.
Result<std::unordered_map<std::string, std::vector<std::string>>> needed_by(
    const commands::Installed& facts, const std::vector<store::InstalledDetail>& installed) {
    std::unordered_map<std::string, std::vector<std::string>> dependents;
    for (const auto& detail : installed) {
        auto depends = commands::installed_depends(facts, {detail.row.name, detail.row.version});
        if (!depends) return std::unexpected(depends.error());
        for (const auto& dependency : *depends) {
            auto& list = dependents[dependency];
            // All dependencies of one package are handled in a row, so a repeat of its name can
            // only be the last entry. Checking the back is enough to keep the list free of
            // duplicates, and its order is that of `installed`.
            if (list.empty() || list.back() != detail.row.name) list.push_back(detail.row.name);
        }
    }
    return dependents;
}

// For every explicitly installed package that needs `name`, by its name, the shortest chain
// from it to `name`. A breadth-first walk up from `name` visits each level's packages by name,
// so of two chains of one length the one through the smaller names is kept.
std::vector<std::vector<std::string>> chains_to(
    const std::string& name, const std::unordered_map<std::string, std::vector<std::string>>& up,
    const std::unordered_map<std::string, bool>& is_explicit) {
    // Maps each package reached to the next one on the way to `name`; the empty string marks the
    // end. If git needs curl and curl needs zlib, a search for zlib stores curl -> zlib and git ->
    // curl, which reads back as git, curl, zlib.
    std::unordered_map<std::string, std::string> toward{{name, ""}};
    std::deque<std::string> queue{name};
    std::vector<std::string> explicit_found;
    while (!queue.empty()) {
        // A copy, because pop_front destroys the element.
        const std::string current = queue.front();
        queue.pop_front();
        const auto found = up.find(current);
        if (found == up.end()) continue;
        for (const auto& dependent : found->second) {
            // The first way found is a shortest one, so later ones are ignored. As `name` is in
            // the map from the start, a cycle can't lead back through it. Names without an entry
            // in `is_explicit` are dropped, which also keeps the at() below from throwing.
            if (toward.contains(dependent) || !is_explicit.contains(dependent)) continue;
            toward.emplace(dependent, current);
            queue.push_back(dependent);
            // An explicit package is queued like the others, so those above it get their own
            // chains, running through it.
            if (is_explicit.at(dependent)) explicit_found.push_back(dependent);
        }
    }
    std::sort(explicit_found.begin(), explicit_found.end());
    std::vector<std::vector<std::string>> chains;
    for (const auto& start : explicit_found) {
        std::vector<std::string> chain;
        for (std::string at = start; !at.empty(); at = toward.at(at)) chain.push_back(at);
        chains.push_back(std::move(chain));
    }
    return chains;
}

std::string why_json(const std::string& name, bool is_explicit,
                     const std::vector<std::vector<std::string>>& chains) {
    formats::JsonWriter json = formats::begin_document();
    formats::key(json, "name");
    formats::string_value(json, name);
    formats::key(json, "explicit");
    formats::bool_value(json, is_explicit);
    formats::key(json, "chains");
    formats::begin_array(json);
    for (const auto& chain : chains) formats::string_array(json, chain);
    formats::end_array(json);
    return formats::end_document(json);
}

}  // namespace

Result<void> show_why(const std::string& name, bool json, const commands::Context& context) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    auto installed = store::list_installed_details(context.local_db, facts->tables);
    if (!installed) return commands::read_failure(installed.error());
    std::unordered_map<std::string, bool> is_explicit;
    for (const auto& detail : *installed) {
        is_explicit.emplace(detail.row.name, detail.reason != store::kDependency);
    }
    // Checked before the dependencies are read, and it guarantees that the at() further down finds
    // the name.
    if (!is_explicit.contains(name)) {
        return fail(fmt::format("ERROR: Package '{}' is not installed", name));
    }
    auto up = needed_by(*facts, *installed);
    if (!up) return std::unexpected(up.error());
    const auto chains = chains_to(name, *up, is_explicit);
    const bool named_explicitly = is_explicit.at(name);
    if (json) {
        fmt::print("{}", why_json(name, named_explicitly, chains));
        return {};
    }
    std::string out;
    // Both reasons can hold at once: an explicit package that others need gets this line and its
    // chains.
    if (named_explicitly) fmt::format_to(std::back_inserter(out), "{} was installed explicitly\n", name);
    for (const auto& chain : chains) {
        fmt::format_to(std::back_inserter(out), "{}\n", fmt::join(chain, " -> "));
    }
    // Without this line a package that has neither reason would print nothing at all.
    if (!named_explicitly && chains.empty()) {
        fmt::format_to(std::back_inserter(out),
                       "{} is needed by no installed package (an orphan)\n", name);
    }
    fmt::print("{}", out);
    return {};
}

}  // namespace vesk::query
