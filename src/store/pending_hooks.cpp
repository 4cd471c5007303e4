/*
 * Keeps matched hook and target pairs in one table until the hook they belong to is cleared.
 * Storing is what creates the table, so the read and the delete both go through read_if_present,
 * which covers a database that has none yet.
 */
#include "store/pending_hooks.hpp"

#include "store/sqlite.hpp"

namespace vesk::store {
namespace {

constexpr std::string_view kTable = "pending_hooks";

}  // namespace

Result<void> store_pending_hooks(sqlite3* local_db, const std::vector<PendingHook>& pending) {
    // Returning before the CREATE keeps a change that matched no hook from adding an empty table.
    if (pending.empty()) return {};
    if (auto created = execute(local_db,
                               "CREATE TABLE IF NOT EXISTS pending_hooks (hook TEXT NOT NULL, "
                               "target TEXT NOT NULL, PRIMARY KEY (hook, target)) WITHOUT ROWID");
        !created) {
        return created;
    }
    // The pair is the primary key, so OR IGNORE skips one that an earlier run left behind or that
    // `pending` holds twice, where a plain INSERT would fail the caller's transaction.
    auto stmt = prepare(local_db, "INSERT OR IGNORE INTO pending_hooks VALUES (?1, ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& row : pending) {
        if (auto inserted = execute(stmt->get(), {row.hook, row.target}); !inserted) {
            return inserted;
        }
    }
    return {};
}

Result<std::vector<PendingHook>> pending_hooks(sqlite3* local_db) {
    return read_if_present(local_db, {kTable}, [&]() -> Result<std::vector<PendingHook>> {
        auto stmt = prepare(local_db, "SELECT hook, target FROM pending_hooks ORDER BY hook, target");
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<PendingHook> rows;
        for (;;) {
            auto row = step(stmt->get());
            if (!row) return std::unexpected(row.error());
            if (!*row) return rows;
            auto hook = column_text(stmt->get(), 0);
            if (!hook) return std::unexpected(hook.error());
            auto target = column_text(stmt->get(), 1);
            if (!target) return std::unexpected(target.error());
            rows.push_back({std::move(*hook), std::move(*target)});
        }
    });
}

// One call drops the hook with all of its targets; pairs of other hooks stay.
Result<void> clear_pending_hook(sqlite3* local_db, const std::string& hook) {
    return read_if_present(local_db, {kTable}, [&]() -> Result<void> {
        return execute(local_db, "DELETE FROM pending_hooks WHERE hook = ?1", {hook});
    });
}

}  // namespace vesk::store
