/*
 * Records each run in one row and the packages it touched in rows of a second table.
 * begin_transaction creates the tables, writes the run as interrupted and returns its id; that id
 * then goes to record_transaction_package for each package and to set_transaction_state when the
 * outcome is known. A run that stops before that last call therefore keeps the interrupted state,
 * which take_unreported_interruptions later looks for. The reading functions return nothing, not
 * an error, when their table is missing.
 */
#include "store/transactions.hpp"

#include <fmt/format.h>

#include "store/sqlite.hpp"

namespace vesk::store {
namespace {

// As INTEGER PRIMARY KEY, `id` is the rowid, so an insert that leaves it out gets one more than
// the largest present. The key (id, position) of the second table, stored WITHOUT ROWID, keeps the
// rows of one run together in order. Nothing ties its ids to `transactions`, so SQLite does not
// check that the run exists.
constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS transactions (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    started TEXT NOT NULL,\n"
    "    state TEXT NOT NULL,\n"
    "    command TEXT NOT NULL,\n"
    "    reported INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE TABLE IF NOT EXISTS transaction_packages (\n"
    "    id INTEGER NOT NULL,\n"
    "    position INTEGER NOT NULL,\n"
    "    action TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    old_version TEXT NOT NULL,\n"
    "    new_version TEXT NOT NULL,\n"
    "    reason TEXT NOT NULL,\n"
    "    digest TEXT NOT NULL,\n"
    "    other TEXT NOT NULL,\n"
    "    PRIMARY KEY (id, position)\n"
    ") WITHOUT ROWID",
};

// Expects the query to select id, started, state and command in that order: the id is column 0 and
// texts[i] is filled from column i + 1.
Result<TransactionRow> read_row(sqlite3_stmt* stmt) {
    TransactionRow row;
    auto id = column_int64(stmt, 0);
    if (!id) return std::unexpected(id.error());
    row.id = *id;
    std::string* texts[] = {&row.started, &row.state, &row.command};
    for (int i = 0; i < 3; ++i) {
        auto text = column_text(stmt, i + 1);
        if (!text) return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    return row;
}

Result<std::vector<TransactionRow>> read_rows(sqlite3* db, std::string_view sql,
                                              std::initializer_list<std::string_view> params) {
    // The table is looked for before the statement is prepared, since preparing against a missing
    // table fails.
    return read_if_present(db, {"transactions"}, [&]() -> Result<std::vector<TransactionRow>> {
        auto stmt = prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto bound = bind_texts(stmt->get(), params); !bound) {
            return std::unexpected(bound.error());
        }
        std::vector<TransactionRow> rows;
        for (;;) {
            auto more = step(stmt->get());
            if (!more) return std::unexpected(more.error());
            // Rows are returned only once the query is done, and the statement is finalised on the
            // way out, so callers can write to the table afterwards with no read still open. A
            // failure on one row discards those gathered before it.
            if (!*more) return rows;
            auto row = read_row(stmt->get());
            if (!row) return std::unexpected(row.error());
            rows.push_back(std::move(*row));
        }
    });
}

}  // namespace

Result<void> create_transaction_tables(sqlite3* db) {
    for (std::string_view sql : kCreateTables) {
        if (auto created = execute(db, sql); !created) return created;
    }
    return {};
}

Result<std::int64_t> begin_transaction(sqlite3* db, std::string_view started,
                                       std::string_view command) {
    // Run for every record, so a database without these tables gains them at its first recorded
    // run; IF NOT EXISTS makes the repeat harmless.
    if (auto created = create_transaction_tables(db); !created) {
        return std::unexpected(created.error());
    }
    if (auto inserted = execute(db,
                                "INSERT INTO transactions (started, state, command) "
                                "VALUES (?1, ?2, ?3)",
                                {started, kInterrupted, command});
        !inserted) {
        return std::unexpected(inserted.error());
    }
    // Must directly follow the insert: another insert into a rowid table on this connection would
    // replace the value.
    return sqlite3_last_insert_rowid(db);
}

Result<void> record_transaction_package(sqlite3* db, std::int64_t id,
                                        const TransactionPackage& package) {
    const std::string key = fmt::format("{}", id);
    // The aggregate without GROUP BY yields exactly one row even when the run has none yet, so one
    // row is always inserted. MAX is then NULL and COALESCE gives position 0; with positions 0 and
    // 1 present it gives 2. No columns are named, so the values must follow the order of the
    // table. The id is bound as text, and the INTEGER column converts it for both the insert and
    // the comparison.
    return execute(db,
                   "INSERT INTO transaction_packages SELECT ?1, "
                   "COALESCE(MAX(position) + 1, 0), ?2, ?3, ?4, ?5, ?6, ?7, ?8 "
                   "FROM transaction_packages WHERE id = ?1",
                   {key, package.action, package.name, package.old_version, package.new_version,
                    package.reason, package.digest, package.other});
}

Result<void> set_transaction_state(sqlite3* db, std::int64_t id, std::string_view state) {
    // An id with no row changes nothing and still succeeds. The state is stored as given, without
    // a check against the known ones.
    return execute(db, "UPDATE transactions SET state = ?2 WHERE id = ?1",
                   {fmt::format("{}", id), state});
}

Result<std::vector<TransactionRow>> list_transactions(sqlite3* db) {
    return read_rows(db, "SELECT id, started, state, command FROM transactions ORDER BY id", {});
}

Result<std::optional<TransactionRow>> find_transaction(sqlite3* db, std::int64_t id) {
    auto rows = read_rows(db, "SELECT id, started, state, command FROM transactions WHERE id = ?1",
                          {fmt::format("{}", id)});
    if (!rows) return std::unexpected(rows.error());
    // `id` is the primary key, so there is one row at most; a missing table also ends up here as
    // an empty list.
    if (rows->empty()) return std::nullopt;
    return std::optional(std::move(rows->front()));
}

Result<std::vector<TransactionPackage>> transaction_packages(sqlite3* db, std::int64_t id) {
    return read_if_present(
        db, {"transaction_packages"}, [&]() -> Result<std::vector<TransactionPackage>> {
            auto stmt = prepare(db,
                                "SELECT action, name, old_version, new_version, reason, digest, "
                                "other FROM transaction_packages WHERE id = ?1 ORDER BY position");
            if (!stmt) return std::unexpected(stmt.error());
            if (auto bound = bind_texts(stmt->get(), {fmt::format("{}", id)}); !bound) {
                return std::unexpected(bound.error());
            }
            std::vector<TransactionPackage> packages;
            for (;;) {
                auto more = step(stmt->get());
                if (!more) return std::unexpected(more.error());
                if (!*more) return packages;
                TransactionPackage package;
                // Must stay in the order of the SELECT, because texts[i] receives column i. A new
                // column has to be added to both, and to the bound of the loop.
                std::string* texts[] = {&package.action,      &package.name,
                                        &package.old_version, &package.new_version,
                                        &package.reason,      &package.digest,
                                        &package.other};
                for (int i = 0; i < 7; ++i) {
                    auto text = column_text(stmt->get(), i);
                    if (!text) return std::unexpected(text.error());
                    *texts[i] = std::move(*text);
                }
                packages.push_back(std::move(package));
            }
        });
}

Result<std::vector<std::int64_t>> take_unreported_interruptions(sqlite3* db,
                                                                std::int64_t except) {
    // `except` is for the current run, which is itself still interrupted. With runs 3 and 5
    // interrupted and unreported, except = 5 returns only 3 and marks it; run 5 stays unreported,
    // so a later call with another `except` can return it if it never ended.
    auto rows = read_rows(db,
                          "SELECT id, started, state, command FROM transactions "
                          "WHERE state = ?1 AND reported = 0 AND id != ?2 ORDER BY id",
                          {kInterrupted, fmt::format("{}", except)});
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::int64_t> ids;
    // The query has finished by now, so these updates cannot disturb the rows it walks over. An id
    // joins the result only after its mark is written.
    for (const auto& row : *rows) {
        if (auto marked = execute(db, "UPDATE transactions SET reported = 1 WHERE id = ?1",
                                  {fmt::format("{}", row.id)});
            !marked) {
            return std::unexpected(marked.error());
        }
        ids.push_back(row.id);
    }
    return ids;
}

}  // namespace vesk::store
