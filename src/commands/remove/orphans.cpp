#include "commands/remove/orphans.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "commands/remove/remove.hpp"
#include "util/facts.hpp"

namespace vesk::remove {

Result<void> remove_orphans(const Context& context, bool dry_run) {
    auto facts = facts::load_facts(context);
    if (!facts) return std::unexpected(facts.error());
    auto names = facts::orphan_rounds(*facts);
    if (!names) return std::unexpected(names.error());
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
