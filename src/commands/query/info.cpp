/*
 * Gathers what is known of each named package and shows it as text blocks or as JSON. show_info
 * loads the shared facts once, then gather fills one Facts per name from the local database, the
 * cached repository versions and the manifest; info_block and write_package only format that
 * struct. The installed row steers most choices: with one, dependencies and relations are those of
 * the installed version, without one they come from the candidate. Every name is gathered before
 * anything is printed, so a failure on the last name still prints nothing.
 */
#include "commands/query/info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "commands/installed.hpp"
#include "commands/query/output.hpp"
#include "formats/json_writer.hpp"
#include "formats/time.hpp"
#include "store/cache_db.hpp"
#include "store/ownership.hpp"
#include "store/queries.hpp"
#include "store/relations.hpp"

namespace vesk::query {
namespace {

std::string joined(const std::vector<std::string>& items) {
    return items.empty() ? "None" : fmt::format("{}", fmt::join(items, ", "));
}

// Pads the label to 12 columns so that the colons line up: Name is followed by eight spaces and
// then the colon. A label longer than 12 characters would push its colon out of line.
void add_line(std::string& block, std::string_view label, std::string_view value) {
    fmt::format_to(std::back_inserter(block), "{:<12}: {}\n", label, value);
}

// "VERSION (REPOSITORY)" for every cached version, repositories in configured order and
// versions newest first; rows of repositories no longer configured are not available.
Result<std::vector<std::string>> available_versions(const commands::Installed& facts,
                                                    const std::string& name) {
    auto cached = store::list_cached_versions(facts.cache_db, name);
    if (!cached) return commands::read_failure(cached.error());
    std::vector<std::string> shown;
    std::vector<std::string> done;
    for (const auto& repository : facts.repositories) {
        // A repository configured twice is handled once, at its first place: main, extra, main
        // shows the versions of main, then those of extra.
        if (std::find(done.begin(), done.end(), repository) != done.end()) continue;
        done.push_back(repository);
        std::vector<std::string> versions;
        for (const auto& row : *cached) {
            if (row.repository == repository) versions.push_back(row.version);
        }
        std::sort(versions.rbegin(), versions.rend());
        for (const auto& version : versions) {
            shown.push_back(fmt::format("{} ({})", version, repository));
        }
    }
    return shown;
}

// The version a bare-name install would pick: the newest in the first repository listing it.
Result<std::optional<store::PackageRecord>> candidate(const commands::Installed& facts,
                                                      const std::string& name,
                                                      std::string& repository) {
    // Repository order comes before version: with 1.2 in the first repository and 1.3 in the
    // second, 1.2 is picked. The repository argument is set only when a record is found and
    // otherwise keeps the caller's value.
    for (const auto& configured : facts.repositories) {
        auto record =
            store::find_newest_version(facts.cache_db, name, configured, facts.version_order);
        if (!record) return commands::read_failure(record.error());
        if (*record) {
            repository = configured;
            return record;
        }
    }
    return std::nullopt;
}

// What info shows of one package.
struct Facts {
    std::string name;
    std::optional<store::InstalledRow> row;  // nullopt when it is only available
    // Filled only for an installed package, as is the file count below; otherwise it stays empty.
    std::string reason;
    std::vector<std::string> depends;
    std::vector<std::string> dependents;
    std::size_t files = 0;
    std::vector<std::string> available;  // "VERSION (REPOSITORY)"
    std::optional<store::PackageRecord> candidate;
    std::string repository;  // the candidate's
    store::Relations relations;  // the installed version's, else the candidate's
};

Result<Facts> gather(const commands::Installed& facts, const std::string& name) {
    Facts got;
    got.name = name;
    auto row = store::find_installed(facts.local_db, name);
    if (!row) return commands::read_failure(row.error());
    got.row = std::move(*row);
    auto available = available_versions(facts, name);
    if (!available) return std::unexpected(available.error());
    got.available = std::move(*available);
    // Past this check the name has an installed row, a cached version in a configured repository,
    // or both. An installed package that no configured repository lists passes too, with an empty
    // available list.
    if (!got.row && got.available.empty()) {
        return fail(fmt::format("ERROR: Package '{}' was not found", name));
    }
    auto picked = candidate(facts, name, got.repository);
    if (!picked) return std::unexpected(picked.error());
    got.candidate = std::move(*picked);
    // Starts as an empty success, so the shared error check below also works when neither branch
    // assigns it.
    Result<std::vector<std::string>> depends = std::vector<std::string>{};
    if (got.row) {
        // Takes the dependencies of the version that is installed, even when the candidate is
        // another version with a different list.
        depends = commands::installed_depends(facts, {got.row->name, got.row->version});
    } else if (got.candidate) {
        depends = store::dependency_names(got.candidate->depends);
    }
    if (!depends) return std::unexpected(depends.error());
    got.depends = std::move(*depends);
    if (got.row) {
        auto relations = store::installed_relations_of(facts.local_db, name);
        if (!relations) return commands::read_failure(relations.error());
        got.relations = std::move(*relations);
    } else if (got.candidate) {
        got.relations = got.candidate->relations;
    }
    // Looked up for a package that is not installed as well: info_block shows the list in both
    // cases, while write_package leaves it out without a row.
    auto dependents = commands::installed_dependents(facts, name);
    if (!dependents) return std::unexpected(dependents.error());
    got.dependents = std::move(*dependents);
    if (got.row) {
        auto reason = commands::installed_reason(facts, name);
        if (!reason) return std::unexpected(reason.error());
        got.reason = std::move(*reason);
        auto lines = commands::manifest_lines(facts.root, name);
        if (!lines) return std::unexpected(lines.error());
        // Counts the manifest lines, the same ones list_files prints; nothing here looks at
        // whether the paths still exist.
        got.files = lines->size();
    }
    return got;
}

std::string info_block(const Facts& got) {
    std::string block;
    add_line(block, "Name", got.name);
    add_line(block, "Version", got.row ? got.row->version : "(not installed)");
    if (got.row) {
        add_line(block, "Reason", got.reason);
        add_line(block, "Origin", got.row->origin);
        // Shows the time as it is stored, while write_package turns the same text into a number.
        add_line(block, "Installed", got.row->installed_at);
    }
    add_line(block, "Depends", joined(got.depends));
    // Shown only when the package lists any, so other packages read as they always did.
    const std::pair<std::string_view, const std::vector<std::string>*> relations[] = {
        {"Provides", &got.relations.provides},
        {"Conflicts", &got.relations.conflicts},
        {"Replaces", &got.relations.replaces}};
    for (const auto& [label, list] : relations) {
        if (!list->empty()) add_line(block, label, joined(*list));
    }
    add_line(block, "Required by", joined(got.dependents));
    if (got.row) add_line(block, "Files", fmt::format("{}", got.files));
    add_line(block, "Available", joined(got.available));
    return block;
}

// Writes less than info_block shows: the relations and the list of available versions appear only
// in the text form. Without a row, the repository takes the place of the reason, origin and time.
void write_package(formats::JsonWriter& json, const Facts& got) {
    formats::begin_object(json);
    formats::key(json, "name");
    formats::string_value(json, got.name);
    formats::key(json, "version");
    // A package without a row must have a candidate here, because its version is read with no
    // further test. gather has already turned away names with neither a row nor an available
    // version.
    formats::string_value(json, got.row ? got.row->version : got.candidate->version);
    formats::key(json, "installed");
    formats::bool_value(json, got.row.has_value());
    if (got.row) {
        formats::key(json, "reason");
        formats::string_value(json, got.reason);
        formats::key(json, "origin");
        formats::string_value(json, got.row->origin);
        formats::key(json, "installed_at");
        // A time that cannot be parsed becomes null, so the key is present for every installed
        // package.
        if (auto seconds = formats::parse_utc_text(got.row->installed_at)) {
            formats::number_value(json, *seconds);
        } else {
            formats::null_value(json);
        }
    } else {
        formats::key(json, "repository");
        formats::string_value(json, got.repository);
    }
    formats::key(json, "depends");
    formats::string_array(json, got.depends);
    if (got.row) {
        formats::key(json, "required_by");
        formats::string_array(json, got.dependents);
        formats::key(json, "files");
        formats::number_value(json, static_cast<std::int64_t>(got.files));
    }
    formats::end_object(json);
}

}  // namespace

Result<void> show_info(const std::vector<std::string>& names, const commands::Context& context,
                       bool json) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    std::vector<Facts> all;
    for (const auto& name : names) {
        auto got = gather(*facts, name);
        if (!got) return std::unexpected(got.error());
        all.push_back(std::move(*got));
    }
    if (json) {
        formats::JsonWriter document = formats::begin_document();
        formats::key(document, "packages");
        formats::begin_array(document);
        for (const auto& got : all) write_package(document, got);
        formats::end_array(document);
        print_text(formats::end_document(document));
        return {};
    }
    std::string out;
    for (const auto& got : all) {
        // The first block meets an empty string, so empty lines stand only between blocks and none
        // leads the output.
        if (!out.empty()) out += '\n';
        out += info_block(got);
    }
    fmt::print("{}", out);
    return {};
}

}  // namespace vesk::query
