#include "commands/add/download_plan.hpp"

#include <fmt/format.h>

#include <optional>

#include "util/fs.hpp"
#include "util/network/find_package.hpp"
#include "util/paths.hpp"

namespace vesk::add {
namespace {

bool has_separator(std::string_view text) {
    return text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// Names and versions come from repository indexes and become single components of the
// working and manifest paths.
Result<void> check_path_safety(const db::PackageRecord& entry) {
    if (entry.name == "." || entry.name == ".." || has_separator(entry.name) ||
        has_separator(entry.version)) {
        return fail(fmt::format("ERROR: Invalid package name or version '{}@{}'", entry.name,
                                entry.version));
    }
    return {};
}

Result<FetchJob> plan_job(const db::PackageRecord& entry,
                          std::optional<Result<void>>& downloads_folder,
                          const Context& context) {
    if (auto safe = check_path_safety(entry); !safe) return std::unexpected(safe.error());
    // Made when the first package that passed the check needs it, as the steps in turn would.
    if (!downloads_folder) {
        downloads_folder = fs::ensure_private_folder(paths::kDownloadsFolder, "");
    }
    if (!*downloads_folder) return std::unexpected(downloads_folder->error());
    auto record = net::find_package(context.cache_db, context.root, entry.name, entry.version);
    if (!record) return std::unexpected(record.error());
    return FetchJob{
        .name = entry.name,
        .url = record->url,
        .archive = fmt::format("{}/{}-{}.tar.zst", paths::kDownloadsFolder, record->name,
                               record->version),
        .hash = entry.hash,
        .extraction_folder = fmt::format("{}/{}", paths::kExtractedFolder, entry.name),
    };
}

}  // namespace

DownloadPlan plan_downloads(const std::vector<db::PackageRecord>& install_list,
                            const Context& context) {
    DownloadPlan plan;
    std::optional<Result<void>> downloads_folder;
    for (const auto& entry : install_list) {
        auto job = plan_job(entry, downloads_folder, context);
        if (!job) {
            plan.sources.emplace_back(std::unexpected(std::move(job.error())));
            continue;
        }
        plan.sources.emplace_back(plan.jobs.size());
        plan.jobs.push_back(std::move(*job));
    }
    return plan;
}

}  // namespace vesk::add
