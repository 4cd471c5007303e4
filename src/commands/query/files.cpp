#include "commands/query/files.hpp"

#include <fmt/format.h>

#include "commands/installed.hpp"
#include "store/queries.hpp"

namespace vesk::query {

Result<void> list_files(const std::vector<std::string>& names, const commands::Context& context) {
    // Everything is read before anything is printed, so a failure prints nothing.
    std::string out;
    for (const auto& name : names) {
        auto row = store::find_installed(context.local_db, name);
        if (!row) return commands::read_failure(row.error());
        if (!*row) return fail(fmt::format("ERROR: Package '{}' is not installed", name));
        auto lines = commands::manifest_lines(context.root, name);
        if (!lines) return std::unexpected(lines.error());
        for (const auto& line : *lines)
            fmt::format_to(std::back_inserter(out), "{} {}\n", name, line);
    }
    fmt::print("{}", out);
    return {};
}

}  // namespace vesk::query
