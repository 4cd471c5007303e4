/*
 * Keeps, for each repository, one row with a key id, a serial, two times and the digest of an
 * index. store_trust creates the table when needed, while find_trust and forget_trust treat a
 * missing table as holding nothing. adopt_trust copies the rows of the cache database into the
 * local one, and the presence of the table there is its sign that nothing is left to copy.
 */
#include "store/trust.hpp"

#include <vector>

#include "store/sqlite.hpp"

namespace vesk::store {
namespace {

// The primary key on `repository` is what lets INSERT OR REPLACE find the earlier row; without it
// each store would add another.
constexpr std::string_view kCreateTrust =
    "CREATE TABLE IF NOT EXISTS repo_trust (\n"
    "    repository TEXT NOT NULL PRIMARY KEY,\n"
    "    key_id TEXT NOT NULL,\n"
    "    serial INTEGER NOT NULL,\n"
    "    created INTEGER NOT NULL,\n"
    "    expires INTEGER NOT NULL,\n"
    "    index_sha256 TEXT NOT NULL\n"
    ")";

// The trust columns key_id, serial, created, expires, index_sha256 from column `first` on.
Result<TrustState> read_trust(sqlite3_stmt* stmt, std::string_view repository, int first = 0) {
    TrustState state;
    state.repository = std::string(repository);
    // With first = 1, as adopt_trust passes, the key is column 1, the three numbers are columns 2
    // to 4 and the digest is column 5. Both queries must keep that order.
    auto key = column_text(stmt, first);
    auto digest = column_text(stmt, first + 4);
    if (!key) return std::unexpected(key.error());
    if (!digest) return std::unexpected(digest.error());
    state.key_id = std::move(*key);
    state.index_sha256 = std::move(*digest);
    std::int64_t* numbers[] = {&state.serial, &state.created, &state.expires};
    for (int i = 0; i < 3; ++i) {
        auto value = column_int64(stmt, first + i + 1);
        if (!value) return std::unexpected(value.error());
        *numbers[i] = *value;
    }
    return state;
}

}  // namespace

Result<std::optional<TrustState>> find_trust(sqlite3* db, std::string_view repository) {
    // A missing table and a missing row both give nullopt, so callers cannot tell them apart.
    return read_if_present(db, {"repo_trust"}, [&] {
        return find_row(db,
                        "SELECT key_id, serial, created, expires, index_sha256 FROM repo_trust "
                        "WHERE repository = ?1",
                        {repository},
                        [&](sqlite3_stmt* stmt) { return read_trust(stmt, repository); });
    });
}

Result<void> store_trust(sqlite3* db, const TrustState& state) {
    // A table of its own beside the installed packages' tables.
    if (auto created = execute(db, kCreateTrust); !created) return created;
    // The numbers are bound as text; the INTEGER columns store them as integers.
    const std::string serial = std::to_string(state.serial);
    const std::string created = std::to_string(state.created);
    const std::string expires = std::to_string(state.expires);
    // The new state takes the place of the whole earlier row, whatever that held.
    return execute(db,
                   "INSERT OR REPLACE INTO repo_trust (repository, key_id, serial, created, "
                   "expires, index_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {state.repository, state.key_id, serial, created, expires, state.index_sha256});
}

Result<void> forget_trust(sqlite3* db, std::string_view repository) {
    return read_if_present(db, {"repo_trust"}, [&] {
        // Deletes the row but leaves the table, so adopt_trust will not bring the old row back
        // from the cache. A repository without a row is no error.
        return execute(db, "DELETE FROM repo_trust WHERE repository = ?1", {repository});
    });
}

Result<void> adopt_trust(sqlite3* local_db, sqlite3* cache_db) {
    auto adopted = has_table(local_db, "repo_trust");
    if (!adopted) return std::unexpected(adopted.error());
    // Once the table exists here, even empty, the local rows stand and the cache is not read, so
    // older cached values cannot overwrite them.
    if (*adopted) return {};
    auto rows = read_if_present(cache_db, {"repo_trust"}, [&]() -> Result<std::vector<TrustState>> {
        auto stmt = prepare(cache_db,
                            "SELECT repository, key_id, serial, created, expires, index_sha256 "
                            "FROM repo_trust");
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<TrustState> states;
        for (;;) {
            auto row = step(stmt->get());
            if (!row) return std::unexpected(row.error());
            if (!*row) return states;
            auto name = column_text(stmt->get(), 0);
            if (!name) return std::unexpected(name.error());
            // Column 0 is the repository name, so the trust columns start at 1.
            auto state = read_trust(stmt->get(), *name, 1);
            if (!state) return std::unexpected(state.error());
            states.push_back(std::move(*state));
        }
    });
    if (!rows) return std::unexpected(rows.error());
    // Returning before store_trust leaves the table uncreated, so a later call looks in the cache
    // again.
    if (rows->empty()) return {};
    for (const auto& state : *rows) {
        // The first call creates the local table, and from then on the check at the top ends later
        // adoptions early.
        if (auto stored = store_trust(local_db, state); !stored) return stored;
    }
    return {};
}

}  // namespace vesk::store
