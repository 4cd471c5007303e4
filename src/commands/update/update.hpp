#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace vesk::update {

/// Refreshes the sync cache from every configured repository's index.
Result<void> update_repositories(const Context& context);

}  // namespace vesk::update
