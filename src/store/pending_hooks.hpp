#pragma once
// Post-transaction hooks that a run matched and has not run yet, kept in the local database
// with the change that matched them, so that a run killed before its end leaves them for the
// next one.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vesk::store {

struct PendingHook {
    std::string hook;    // the hook file's name without ".hook"
    std::string target;  // a matched package name or path

    bool operator==(const PendingHook&) const = default;
};

/// Records `pending` (each pair once), creating the table when missing. Run inside the
/// transaction of the change that matched them. The error is SQLite's text.
Result<void> store_pending_hooks(sqlite3* local_db, const std::vector<PendingHook>& pending);

/// Every recorded pair, by hook then target; none without the table. The error is SQLite's
/// text.
Result<std::vector<PendingHook>> pending_hooks(sqlite3* local_db);

/// Forgets the recorded pairs of `hook`. The error is SQLite's text.
Result<void> clear_pending_hook(sqlite3* local_db, const std::string& hook);

}  // namespace vesk::store
