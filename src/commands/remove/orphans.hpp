#pragma once
// `vesk remove --orphans`: removing what no installed package needs any more.

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::remove {

/// Removes the packages commands::orphan_rounds gives, as `vesk remove` of those names in that
/// order; prints "Nothing to remove" when there are none. With `dry_run` it only prints their
/// names, one a line. Fails with the query commands' read error or remove_packages' errors.
Result<void> remove_orphans(const commands::Context& context, bool dry_run);

}  // namespace vesk::remove
