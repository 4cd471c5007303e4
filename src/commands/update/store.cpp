/*
 * Turns package lists into rows of the sync cache, either while an index is still being read or
 * from lists already in memory. store_streamed, store_index and store_changes each hand a body to
 * in_transaction, which commits or undoes the work as a whole, and their rows go through
 * store_versions with one prepared statement per call. In the streamed case the reader's callback
 * and the code after the read share a StreamState, which remembers why the callback refused a
 * package.
 */
#include "commands/update/store.hpp"

#include <unordered_map>

namespace vesk::update {
namespace {

// Gives "a,b" for the names a and b, and an empty string for an empty list.
std::string join_depends(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ',';
        joined += names[i];
    }
    return joined;
}

Result<void> store_versions(sqlite3_stmt* stmt, std::string_view name,
                            const std::vector<PackageVersion>& versions,
                            std::string_view repository) {
    for (const auto& version : versions) {
        if (auto row = store::store_version(stmt, name, version.version, version.hash, version.url,
                                            repository, join_depends(version.depends));
            !row) {
            return row;
        }
        // Uses the connection behind stmt, so the relations fall under the same transaction as the
        // version row.
        if (auto related = store::store_cached_relations(sqlite3_db_handle(stmt), repository, name,
                                                         version.version, version.relations);
            !related) {
            return related;
        }
    }
    return {};
}

// Runs `body` between BEGIN and COMMIT; any failure rolls back. A failure that `body`
// reports through its value (not an error) is rolled back as well when `keep` says so.
template <typename T, typename Body, typename Keep>
Result<T> in_transaction(sqlite3* cache_db, Body body, Keep keep) {
    // SQLite does not nest BEGIN, so the connection must have no open transaction on entry.
    if (auto begun = store::execute(cache_db, "BEGIN"); !begun)
        return std::unexpected(begun.error());
    Result<T> done = body();
    if (!done || !keep(*done)) {
        (void)store::execute(cache_db, "ROLLBACK");
        return done;
    }
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open; the rollback ends it so that a later BEGIN on this connection can work.
    if (auto committed = store::execute(cache_db, "COMMIT"); !committed) {
        (void)store::execute(cache_db, "ROLLBACK");
        return std::unexpected(committed.error());
    }
    return done;
}

// Lives for one store_streamed call and is filled by position there, so the field order matters.
// The connection, statement and repository name are borrowed.
struct StreamState {
    sqlite3* cache_db;
    sqlite3_stmt* stmt;
    std::string_view repository;
    bool signed_index;
    std::unordered_map<std::string, std::size_t> counts;  // versions stored per name
    std::size_t count = 0;
    std::optional<Error> db_failure;
    bool repeated_name = false;
};

Result<void> store_package(StreamState& state, std::string& name,
                           std::vector<PackageVersion>& versions) {
    // A new name starts at 0 and gets its real number only after its versions are stored.
    auto [seen, first] = state.counts.try_emplace(name, 0);
    if (!first) {
        if (!state.signed_index) {
            state.repeated_name = true;
            return fail("a name is listed twice");
        }
        // The repository's earlier rows are gone already, so the later list alone stays.
        if (auto deleted = store::delete_package_rows(state.cache_db, state.repository, name);
            !deleted) {
            state.db_failure = deleted.error();
            return std::unexpected(deleted.error());
        }
        // With 10 versions counted, 3 of them from the earlier list, a later list of 2 gives 10 -
        // 3 + 2 = 9.
        state.count -= seen->second;
    }
    if (auto stored = store_versions(state.stmt, name, versions, state.repository); !stored) {
        state.db_failure = stored.error();
        return stored;
    }
    seen->second = versions.size();
    state.count += versions.size();
    return {};
}

}  // namespace

Result<StoreOutcome> store_streamed(sqlite3* cache_db, std::string_view repository,
                                    formats::JsonSource source, bool replace) {
    auto body = [&]() -> Result<StoreOutcome> {
        // The delete runs inside the transaction, so an index that turns out invalid halfway
        // brings the old rows back.
        if (replace) {
            if (auto deleted = store::delete_repository_rows(cache_db, repository); !deleted) {
                return std::unexpected(deleted.error());
            }
        }
        if (auto created = store::create_cached_relations(cache_db); !created) {
            return std::unexpected(created.error());
        }
        auto stmt = store::prepare_store_version(cache_db);
        if (!stmt) return std::unexpected(stmt.error());
        StreamState state{cache_db, stmt->get(), repository, replace, {}, 0, {}, false};
        auto read = read_index_packages(
            std::move(source), [&](std::string& name, std::vector<PackageVersion>& versions) {
                return store_package(state, name, versions);
            });
        // A refusal by the callback can surface as a failed read too, so its recorded reasons are
        // tested first; otherwise a database failure would pass for an invalid index.
        if (state.db_failure) return std::unexpected(std::move(*state.db_failure));
        if (state.repeated_name) return StoreOutcome{0, std::nullopt, true};
        if (!read) return StoreOutcome{0, std::move(read.error().message), false};
        return StoreOutcome{state.count, std::nullopt, false};
    };
    // Both outcomes are values rather than errors, so without this test a partly written index
    // would be committed.
    return in_transaction<StoreOutcome>(cache_db, body, [](const StoreOutcome& outcome) {
        return !outcome.invalid && !outcome.repeated_name;
    });
}

Result<std::size_t> store_index(sqlite3* cache_db, const RepositoryIndex& index,
                                std::string_view repository) {
    auto body = [&]() -> Result<std::size_t> {
        if (auto created = store::create_cached_relations(cache_db); !created) {
            return std::unexpected(created.error());
        }
        auto stmt = store::prepare_store_version(cache_db);
        if (!stmt) return std::unexpected(stmt.error());
        std::size_t count = 0;
        // Nothing is deleted first, so rows of names missing from this index stay. The count is of
        // versions: two names with 3 and 1 versions give 4.
        for (const auto& [name, versions] : index) {
            if (auto stored = store_versions(stmt->get(), name, versions, repository); !stored) {
                return std::unexpected(stored.error());
            }
            count += versions.size();
        }
        return count;
    };
    return in_transaction<std::size_t>(cache_db, body, [](std::size_t) { return true; });
}

Result<void> store_changes(sqlite3* cache_db, std::string_view repository,
                           const std::vector<std::string>& dropped, const PackageList& packages) {
    auto body = [&]() -> Result<bool> {
        // A name in both lists ends up with just its new versions; deleting after the inserts
        // would remove them.
        for (const auto& name : dropped) {
            if (auto deleted = store::delete_package_rows(cache_db, repository, name); !deleted) {
                return std::unexpected(deleted.error());
            }
        }
        auto stmt = store::prepare_store_version(cache_db);
        if (!stmt) return std::unexpected(stmt.error());
        for (const auto& [name, versions] : packages) {
            if (auto stored = store_versions(stmt->get(), name, versions, repository); !stored) {
                return std::unexpected(stored.error());
            }
        }
        return true;
    };
    // The bool carries no meaning: in_transaction hands the body's value to keep, which a void
    // result could not supply.
    auto done = in_transaction<bool>(cache_db, body, [](bool) { return true; });
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace vesk::update
