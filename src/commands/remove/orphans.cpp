/*
 * Removes the packages that orphan_rounds() names, or only lists them one per line on a dry run.
 * Removal itself is left to remove_packages().
 */
#include "commands/remove/orphans.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "commands/installed.hpp"
#include "commands/remove/remove.hpp"

namespace vesk::remove {

Result<void> remove_orphans(const commands::Context& context, bool dry_run) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    auto names = commands::orphan_rounds(*facts);
    if (!names) return std::unexpected(names.error());
    // Tested before the empty case, so a dry run without orphans prints nothing and its output
    // holds names only.
    if (dry_run) {
        std::string out;
        for (const auto& name : *names) fmt::format_to(std::back_inserter(out), "{}\n", name);
        std::fputs(out.c_str(), stdout);
        return {};
    }
    if (names->empty()) {
        std::fputs("Nothing to remove\n", stdout);
        return {};
    }
    return remove_packages(*names, context);
}

}  // namespace vesk::remove
