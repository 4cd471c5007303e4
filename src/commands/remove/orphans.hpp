#pragma once
// `vesk remove --orphans`: removing what no installed package needs any more.

#include "util/context.hpp"
#include "util/error.hpp"

namespace vesk::remove {

/// Removes the packages facts::orphan_rounds gives, as `vesk remove` of those names in that
/// order; prints "Nothing to remove" when there are none. With `dry_run` it only prints their
/// names, one a line. Fails with the query commands' read error or remove_packages' errors.
Result<void> remove_orphans(const Context& context, bool dry_run);

}  // namespace vesk::remove
