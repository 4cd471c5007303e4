#pragma once
// Installed packages that a planned package replaces: listed with the plan, removed once
// their replacement is registered.

#include <sqlite3.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "store/cache_db.hpp"

namespace vesk::add {

struct Replacement {
    std::string replaced;  // the installed package
    std::string version;   // its installed version
    std::string by;        // the planned package that replaces it
};

/// The installed packages the planned ones replace, in install-list order and then each
/// package's replaces order, each once. A package the list installs itself (again) is not
/// replaced. The error is SQLite's text.
Result<std::vector<Replacement>> plan_replacements(
    sqlite3* local_db, const std::vector<store::PackageRecord>& planned);

/// The names of the replaced packages.
std::unordered_set<std::string> replaced_names(const std::vector<Replacement>& replacements);

/// Prints "The following packages will be removed:" and "| {name} (v{version}) | " per
/// package, then a blank line; nothing when there are none.
void print_replacements(const std::vector<Replacement>& replacements);

/// Removes the packages `by` replaces, now that it is registered: prints "Removing '{R}'
/// (replaced by '{by}')...", warns about R's dependents unless `by` provides R, and removes
/// R as remove does; the paths `by` lists stay, since it owns them now.
Result<void> remove_replaced(const std::vector<Replacement>& replacements,
                             const store::PackageRecord& by, const commands::Context& context);

}  // namespace vesk::add
