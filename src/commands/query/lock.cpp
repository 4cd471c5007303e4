#include "commands/query/lock.hpp"

#include <fmt/format.h>

#include "commands/installed.hpp"
#include "store/archive_digests.hpp"

namespace vesk::query {

Result<void> print_lock(const commands::Context& context) {
    auto rows = store::installed_archive_digests(context.local_db);
    if (!rows) return commands::read_failure(rows.error());
    // Built whole first: a package without a digest leaves no partial lock behind.
    std::string out = "# vesk lock 1\n";
    for (const auto& row : *rows) {
        if (!row.sha256) {
            return fail(
                fmt::format("ERROR: Package '{}' has no recorded archive digest; "
                            "reinstall it",
                            row.name));
        }
        fmt::format_to(std::back_inserter(out), "{} {} {}\n", row.name, row.version, *row.sha256);
    }
    fmt::print("{}", out);
    return {};
}

}  // namespace vesk::query
