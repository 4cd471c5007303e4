#pragma once
// update/ (vesk::update): `vesk update`: fetching, checking and storing repository indexes.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::update {

/// Refreshes the sync cache from every configured repository's index.
Result<void> update_repositories(const commands::Context& context);

}  // namespace vesk::update
