/*
 * Turns an install list into fetch jobs, keeping one result per entry so that a failure surfaces
 * only when the install reaches that package. Each entry passes the name check, the shared
 * downloads folder, the cache lookup and the mirror list in that order, and the first step to fail
 * decides its error. The mirror list is read once, and the folder's outcome is kept across
 * entries.
 */
#include "commands/add/download_plan.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/fs.hpp"
#include "config/mirrors.hpp"
#include "store/find_package.hpp"
#include "system/paths.hpp"

namespace vesk::add {
namespace {

// A NUL counts too, because C calls that take the path would end it there.
bool has_separator(std::string_view text) {
    return text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// Names and versions come from repository indexes and become single components of the
// working and manifest paths.
Result<void> check_path_safety(const store::PackageRecord& entry) {
    // The name alone forms the last component of the extraction folder, so "." and ".." are
    // refused for it. The version only follows "name-": "a" with ".." gives "a-...tar.zst".
    if (entry.name == "." || entry.name == ".." || has_separator(entry.name) ||
        has_separator(entry.version)) {
        return fail(fmt::format("ERROR: Invalid package name or version '{}@{}'", entry.name,
                                entry.version));
    }
    return {};
}

// The archive's own address, then the same path on each mirror of the base it lies under.
void add_mirrors(FetchJob& job, const std::vector<config::MirrorEntry>& mirrors) {
    for (const auto& mirror : mirrors) {
        std::string other =
            config::replace_base(job.urls.front(), mirror.base_url, mirror.mirror_url);
        if (other.empty()) continue;
        // Only the first matching mirror sets this, replacing the full URL that plan_job put
        // there. urls and bases must stay the same length, since the fetcher indexes both with one
        // position.
        if (job.urls.size() == 1) job.bases.front() = mirror.base_url;
        job.urls.push_back(std::move(other));
        job.bases.push_back(mirror.mirror_url);
    }
}

Result<FetchJob> plan_job(const store::PackageRecord& entry,
                          std::optional<Result<void>>& downloads_folder,
                          const Result<std::vector<config::MirrorEntry>>& mirrors,
                          const commands::Context& context) {
    if (auto safe = check_path_safety(entry); !safe) return std::unexpected(safe.error());
    // Made when the first package that passed the check needs it, as the steps in turn would.
    if (!downloads_folder) {
        // A failure is kept as well, so later entries report it without another attempt.
        downloads_folder = ensure_private_folder(system::kDownloadsFolder, "");
    }
    if (!*downloads_folder) return std::unexpected(downloads_folder->error());
    auto record = store::find_package(context.cache_db, context.root, entry.name, entry.version,
                                      context.settings.version_order);
    if (!record) return std::unexpected(record.error());
    if (!mirrors) return std::unexpected(mirrors.error());
    FetchJob job{
        .name = entry.name,
        .urls = {record->url},
        .bases = {record->url},
        .archive = fmt::format("{}/{}-{}.tar.zst", system::kDownloadsFolder, record->name,
                               record->version),
        .hash = entry.hash,
        .extraction_folder = fmt::format("{}/{}", system::kExtractedFolder, entry.name),
    };
    add_mirrors(job, *mirrors);
    return job;
}

}  // namespace

DownloadPlan plan_downloads(const std::vector<store::PackageRecord>& install_list,
                            const commands::Context& context) {
    DownloadPlan plan;
    std::optional<Result<void>> downloads_folder;
    const auto mirrors = config::read_mirrors(context.root);
    for (const auto& entry : install_list) {
        auto job = plan_job(entry, downloads_folder, mirrors, context);
        if (!job) {
            plan.sources.emplace_back(std::unexpected(std::move(job.error())));
            continue;
        }
        // Taken before the push, so it is the new job's index. If the second of three entries
        // fails, sources holds 0, the error, 1.
        plan.sources.emplace_back(plan.jobs.size());
        plan.jobs.push_back(std::move(*job));
    }
    return plan;
}

}  // namespace vesk::add
