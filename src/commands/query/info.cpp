#include "commands/query/info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "commands/installed.hpp"
#include "store/cache_db.hpp"
#include "store/ownership.hpp"
#include "store/queries.hpp"

namespace vesk::query {
namespace {

std::string joined(const std::vector<std::string>& items) {
    return items.empty() ? "None" : fmt::format("{}", fmt::join(items, ", "));
}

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

// The dependencies of the version a bare-name install would pick.
Result<std::vector<std::string>> candidate_depends(const commands::Installed& facts,
                                                   const std::string& name) {
    for (const auto& repository : facts.repositories) {
        auto record =
            store::find_newest_version(facts.cache_db, name, repository, facts.version_order);
        if (!record) return commands::read_failure(record.error());
        if (*record) return store::dependency_names((*record)->depends);
    }
    return std::vector<std::string>{};
}

Result<std::string> info_block(const commands::Installed& facts, const std::string& name) {
    auto row = store::find_installed(facts.local_db, name);
    if (!row) return commands::read_failure(row.error());
    auto available = available_versions(facts, name);
    if (!available) return std::unexpected(available.error());
    if (!*row && available->empty()) {
        return fail(fmt::format("ERROR: Package '{}' was not found", name));
    }
    auto depends = *row ? commands::installed_depends(facts, {(*row)->name, (*row)->version})
                        : candidate_depends(facts, name);
    if (!depends) return std::unexpected(depends.error());
    auto dependents = commands::installed_dependents(facts, name);
    if (!dependents) return std::unexpected(dependents.error());

    std::string block;
    add_line(block, "Name", name);
    add_line(block, "Version", *row ? (*row)->version : "(not installed)");
    if (*row) {
        auto reason = commands::installed_reason(facts, name);
        if (!reason) return std::unexpected(reason.error());
        add_line(block, "Reason", *reason);
        add_line(block, "Origin", (*row)->origin);
        add_line(block, "Installed", (*row)->installed_at);
    }
    add_line(block, "Depends", joined(*depends));
    add_line(block, "Required by", joined(*dependents));
    if (*row) {
        auto lines = commands::manifest_lines(facts.root, name);
        if (!lines) return std::unexpected(lines.error());
        add_line(block, "Files", fmt::format("{}", lines->size()));
    }
    add_line(block, "Available", joined(*available));
    return block;
}

}  // namespace

Result<void> show_info(const std::vector<std::string>& names, const commands::Context& context) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    std::string out;
    for (const auto& name : names) {
        auto block = info_block(*facts, name);
        if (!block) return std::unexpected(block.error());
        if (!out.empty()) out += '\n';
        out += *block;
    }
    fmt::print("{}", out);
    return {};
}

}  // namespace vesk::query
