#pragma once
// What the fetcher is given for an install list, and what each package's turn starts from.

#include <sqlite3.h>

#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "commands/add/fetcher.hpp"
#include "commands/context.hpp"
#include "store/cache_db.hpp"

namespace vesk::add {

struct DownloadPlan {
    std::vector<FetchJob> jobs;
    // Per install list entry: the index of its job, or the error that ends the install when
    // its turn comes (an unsafe name, the downloads folder, the lookup).
    std::vector<Result<std::size_t>> sources;
};

/// Checks each entry's name and version, makes sure the downloads folder exists and looks
/// each package up again in the sync cache for the address of its archive.
DownloadPlan plan_downloads(const std::vector<store::PackageRecord>& install_list,
                            const commands::Context& context);

}  // namespace vesk::add
