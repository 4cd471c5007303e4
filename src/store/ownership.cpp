/*
 * Records in tables beside `packages` why a package is installed, which paths it owns and what it
 * depends on, and answers queries from them. A row in `package_reasons` marks a package as
 * tracked. register_with_ownership and forget_package change a package's rows in one transaction,
 * while take_in_untracked derives the rows of untracked packages from their manifests and the sync
 * cache. The store and delete helpers open no transaction themselves and count on the caller's.
 * The tables must exist before the other functions use them; take_in_untracked creates them
 * itself.
 */
#include "store/ownership.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "store/cache_db.hpp"
#include "store/local_db.hpp"
#include "system/manifest.hpp"

namespace vesk::store {
namespace {

// The key (path, name) lets several packages own the same path while a package owns it once. That
// key starts with `path`, so finding or deleting by name needs package_files_by_name; likewise
// package_depends_by_target serves the search for dependents, which starts from `depends`. Each
// statement may run again on a database that already has its table or index.
constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS package_reasons (\n"
    "    name   TEXT PRIMARY KEY,\n"
    "    reason TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS package_files (\n"
    "    path TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    PRIMARY KEY (path, name)\n"
    ") WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS package_files_by_name ON package_files (name)",
    "CREATE TABLE IF NOT EXISTS package_depends (\n"
    "    name     TEXT NOT NULL,\n"
    "    depends  TEXT NOT NULL,\n"
    // Declared after the key columns: SQLite 3.40's integrity_check misreports a NOT NULL
    // column that stands between the key columns of a WITHOUT ROWID table as NULL.
    "    position INTEGER NOT NULL,\n"
    "    PRIMARY KEY (name, depends)\n"
    ") WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS package_depends_by_target ON package_depends (depends)",
    // The SHA-256 of the archive a package was installed from; packages installed by an
    // earlier vesk, or taken in, have no row.
    "CREATE TABLE IF NOT EXISTS package_digests (\n"
    "    name   TEXT PRIMARY KEY,\n"
    "    sha256 TEXT NOT NULL\n"
    ")",
    kCreateInstalledRelations,
};

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; any failure rolls everything back. IMMEDIATE
// takes the write lock up front, so a busy database waits at BEGIN under the busy timeout
// instead of failing halfway.
template <typename Body>
Result<void> in_transaction(sqlite3* db, Body&& body) {
    // SQLite does not nest BEGIN, so `body` must not call in_transaction again, nor another
    // function that does.
    if (auto begun = execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
    Result<void> done = body();
    if (done) done = execute(db, "COMMIT");
    // Covers a failed body as well as a failed COMMIT, which can leave the transaction open. After
    // some errors SQLite has already rolled back by itself; autocommit is then on again and a
    // ROLLBACK would only fail. Its own result is dropped so that the caller gets the first error.
    if (!done && !sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
    return done;
}

// The (depends, repository) of the first row of a prepared, bound statement, if any.
Result<std::optional<std::pair<std::string, std::string>>> find_depends_row(sqlite3_stmt* stmt) {
    // Steps once and leaves any further rows unread. No row gives nullopt, while an unreadable
    // column is an error.
    auto row = step(stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto depends = column_text(stmt, 0);
    if (!depends) return std::unexpected(depends.error());
    auto repository = column_text(stmt, 1);
    if (!repository) return std::unexpected(repository.error());
    return std::pair{std::move(*depends), std::move(*repository)};
}

// Every value of column 0 of a prepared, bound statement.
Result<std::vector<std::string>> texts(sqlite3_stmt* stmt) {
    std::vector<std::string> values;
    for (;;) {
        // One failed step or unreadable value discards the values gathered so far, so a caller
        // never takes a partial list for the whole one.
        auto row = step(stmt);
        if (!row) return std::unexpected(row.error());
        if (!*row) return values;
        auto text = column_text(stmt, 0);
        if (!text) return std::unexpected(text.error());
        values.push_back(std::move(*text));
    }
}

Result<std::vector<std::string>> query_texts(sqlite3* db, std::string_view sql,
                                             std::initializer_list<std::string_view> params) {
    auto stmt = cached_statement(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), params); !bound) {
        return std::unexpected(bound.error());
    }
    return texts(stmt->get());
}

// Removing the `package_reasons` row is what makes the package untracked. The row in `packages` is
// not touched here; forget_package deletes that one in the same transaction.
Result<void> delete_ownership_rows(sqlite3* db, std::string_view name) {
    for (std::string_view sql : {"DELETE FROM package_reasons WHERE name = ?1",
                                 "DELETE FROM package_files WHERE name = ?1",
                                 "DELETE FROM package_depends WHERE name = ?1",
                                 "DELETE FROM package_digests WHERE name = ?1"}) {
        if (auto deleted = execute(db, sql, {name}); !deleted) return deleted;
    }
    return delete_installed_relations(db, name);
}

// Replaces the digest row of `name`; none is kept when `digest` is empty.
Result<void> store_digest(sqlite3* db, std::string_view name, std::string_view digest) {
    // Deleting matters when a package is replaced: the digest of the earlier archive would
    // otherwise stay and be taken for that of the new one.
    if (digest.empty()) return execute(db, "DELETE FROM package_digests WHERE name = ?1", {name});
    return execute(db, "INSERT OR REPLACE INTO package_digests (name, sha256) VALUES (?1, ?2)",
                   {name, digest});
}

// Replaces the ownership rows of `name`; runs inside the caller's transaction. This runs for
// every package installed, so it uses as few statements as will do, each prepared once.
Result<void> store_ownership(sqlite3* db, std::string_view name, const Ownership& ownership) {
    // Paths and dependencies of the earlier version must go first, or the package would still own
    // files it no longer has. The reason needs no delete, as the next statement replaces its row.
    // Digest and relations are left to the caller.
    for (std::string_view sql : {"DELETE FROM package_files WHERE name = ?1",
                                 "DELETE FROM package_depends WHERE name = ?1"}) {
        if (auto deleted = execute(db, sql, {name}); !deleted) return deleted;
    }
    if (auto stored =
            execute(db, "INSERT OR REPLACE INTO package_reasons (name, reason) VALUES (?1, ?2)",
                    {name, ownership.reason});
        !stored) {
        return stored;
    }
    // OR IGNORE lets a path that occurs twice in `paths` be stored once instead of failing on the
    // key (path, name).
    auto file =
        cached_statement(db, "INSERT OR IGNORE INTO package_files (path, name) VALUES (?1, ?2)");
    if (!file) return std::unexpected(file.error());
    for (const auto& path : ownership.paths) {
        if (auto stored = execute(file->get(), {path, name}); !stored) return stored;
    }
    // A plain INSERT is enough below: the old rows are gone and dependency_names gives each name
    // once, so the key (name, depends) cannot clash.
    const std::vector<std::string> names = dependency_names(ownership.depends);
    if (names.empty()) return {};
    auto depend = cached_statement(
        db, "INSERT INTO package_depends (name, position, depends) VALUES (?1, ?2, ?3)");
    if (!depend) return std::unexpected(depend.error());
    // `position` keeps the order of the requests, which the key does not. It is bound as text, and
    // the INTEGER column stores it as a number.
    for (std::size_t position = 0; position < names.size(); ++position) {
        if (auto stored =
                execute(depend->get(), {name, fmt::format("{}", position), names[position]});
            !stored) {
            return stored;
        }
    }
    return {};
}

// The cached record of `name` at `version` as take-in needs it: its dependency requests and
// its relations, from the first repository in configuration order that lists it, else any;
// nothing without a record.
Result<void> read_cached(sqlite3* cache_db, std::string_view name, std::string_view version,
                         const std::vector<std::string>& repositories, Ownership& ownership) {
    // Prepared once and bound anew for each repository. `repository` is selected too, so that both
    // this query and the fallback yield the pair find_depends_row reads.
    auto in_repository = prepare(cache_db,
                                 "SELECT depends, repository FROM repo_cache WHERE name = ?1 AND "
                                 "version = ?2 AND repository = ?3");
    if (!in_repository) return std::unexpected(in_repository.error());
    std::optional<std::pair<std::string, std::string>> found;
    for (const auto& repository : repositories) {
        if (auto bound = bind_texts(in_repository->get(), {name, version, repository}); !bound) {
            return bound;
        }
        auto row = find_depends_row(in_repository->get());
        if (!row) return std::unexpected(row.error());
        if (*row) {
            found = std::move(*row);
            break;
        }
    }
    // Reached when no configured repository lists this version, for example because the one it
    // came from has been removed from the configuration. Without an ORDER BY, which of several
    // repositories answers is left to SQLite.
    if (!found) {
        auto anywhere = prepare(cache_db,
                                "SELECT depends, repository FROM repo_cache WHERE name = ?1 AND "
                                "version = ?2 LIMIT 1");
        if (!anywhere) return std::unexpected(anywhere.error());
        if (auto bound = bind_texts(anywhere->get(), {name, version}); !bound) return bound;
        auto row = find_depends_row(anywhere->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        found = std::move(*row);
    }
    ownership.depends = split_depends(found->first);
    // The relations are read from the same repository that gave the dependencies, so the two
    // cannot come from different listings of the version.
    auto relations = cached_relations(cache_db, found->second, name, version);
    if (!relations) return std::unexpected(relations.error());
    ownership.relations = std::move(*relations);
    return {};
}

// The facts of an untracked package, or nullopt when its manifest cannot be read.
Result<std::optional<Ownership>> derive_ownership(sqlite3* cache_db,
                                                  const InstalledPackage& package,
                                                  const std::vector<std::string>& repositories,
                                                  std::string_view manifest_folder) {
    // Starts from kExplicit with nothing else known; only paths, dependencies and relations are
    // filled in below.
    Ownership ownership{std::string(kExplicit), {}, {}};
    // The name becomes part of the manifest's path, so one that fails the check is never used to
    // open a file. Such a package is still taken in, with its cached dependencies but no paths.
    if (system::is_safe_name(package.name)) {
        auto paths = system::read_manifest(system::manifest_file(manifest_folder, package.name));
        // A failed read gives nullopt, and take_in_untracked then stores nothing, so the package
        // stays untracked and is tried again next time. A successful read without a list only
        // leaves the paths empty.
        if (!paths) return std::nullopt;
        if (*paths) ownership.paths = std::move(**paths);
    }
    if (auto read = read_cached(cache_db, package.name, package.version, repositories, ownership);
        !read) {
        return std::unexpected(read.error());
    }
    return std::optional(std::move(ownership));
}

// Untracked means present in `packages` without a row in `package_reasons`, so that table has to
// exist before this runs.
Result<std::vector<InstalledPackage>> untracked_packages(sqlite3* db) {
    auto stmt = prepare(db,
                        "SELECT name, version FROM packages WHERE name NOT IN "
                        "(SELECT name FROM package_reasons)");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<InstalledPackage> packages;
    for (;;) {
        auto row = step(stmt->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) return packages;
        auto name = column_text(stmt->get(), 0);
        auto version = column_text(stmt->get(), 1);
        // A row vesk could not have written (NULL, not UTF-8) stays as it is and owns nothing.
        if (name && version) packages.push_back({std::move(*name), std::move(*version)});
    }
}

}  // namespace

std::vector<std::string> dependency_names(const std::vector<std::string>& depends) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& request : depends) {
        std::string name = request.substr(0, request.find('@'));
        // The first occurrence sets the place: {"a@1", "b", "a@2"} gives {"a", "b"}. insert copies
        // the name into `seen`, so it can still be moved afterwards.
        if (seen.insert(name).second) names.push_back(std::move(name));
    }
    return names;
}

Result<void> create_ownership_tables(sqlite3* db) {
    // One transaction for the whole set, so a failure partway leaves none of the new tables
    // behind.
    return in_transaction(db, [db]() -> Result<void> {
        for (std::string_view sql : kCreateTables) {
            if (auto created = execute(db, sql); !created) return created;
        }
        return {};
    });
}

Result<void> take_in_untracked(sqlite3* local_db, sqlite3* cache_db,
                               const std::vector<std::string>& repositories,
                               std::string_view manifest_folder) {
    // Comes first because untracked_packages reads `package_reasons`. It commits on its own, so
    // the tables stay even if a later step fails.
    if (auto created = create_ownership_tables(local_db); !created) return created;
    auto untracked = untracked_packages(local_db);
    if (!untracked) return std::unexpected(untracked.error());
    if (untracked->empty()) return {};

    // Everything is derived before the transaction begins, so the write lock is not held while
    // manifests and the cache are read. A cache error stops here, before any ownership row is
    // written.
    std::vector<std::pair<std::string, Ownership>> derived;
    for (const auto& package : *untracked) {
        auto ownership = derive_ownership(cache_db, package, repositories, manifest_folder);
        if (!ownership) return std::unexpected(ownership.error());
        if (*ownership) derived.emplace_back(package.name, std::move(**ownership));
    }
    // The packages are stored together: if one fails, none of them is taken in and the next call
    // finds them all untracked again. No digest is stored, as the archive is not known.
    return in_transaction(local_db, [&]() -> Result<void> {
        for (const auto& [name, ownership] : derived) {
            if (auto stored = store_ownership(local_db, name, ownership); !stored) return stored;
            if (auto stored = store_installed_relations(local_db, name, ownership.relations);
                !stored) {
                return stored;
            }
        }
        return {};
    });
}

Result<void> register_with_ownership(sqlite3* db, std::string_view name, std::string_view version,
                                     const Ownership& ownership) {
    // The row in `packages` and its ownership rows commit together, so other connections never see
    // the new version with the paths or dependencies of the old one. The calls below must
    // therefore stay free of transactions of their own.
    return in_transaction(db, [&]() -> Result<void> {
        if (auto inserted =
                insert_package(db, name, version, ownership.origin, ownership.installed_at);
            !inserted) {
            return inserted;
        }
        if (auto stored = store_ownership(db, name, ownership); !stored) return stored;
        if (auto stored = store_installed_relations(db, name, ownership.relations); !stored) {
            return stored;
        }
        // Called even for an empty digest, which then removes the one stored for an earlier
        // install.
        if (auto stored = store_digest(db, name, ownership.archive_digest); !stored) return stored;
        if (auto stored = store_pending_hooks(db, ownership.pending_hooks); !stored) return stored;
        // Without facts the placed-file rows are left as they are, not cleared.
        if (!ownership.facts) return {};
        return store_placed_files(db, name, *ownership.facts);
    });
}

Result<void> forget_package(sqlite3* db, std::string_view name,
                            const std::vector<PendingHook>& pending_hooks) {
    // The pending hooks are stored in the same commit that removes the package, so neither change
    // can last without the other. Forgetting a name that has no rows succeeds, since a DELETE that
    // matches nothing is no error.
    return in_transaction(db, [&]() -> Result<void> {
        if (auto stored = store_pending_hooks(db, pending_hooks); !stored) return stored;
        if (auto deleted = delete_package(db, name); !deleted) return deleted;
        if (auto deleted = delete_placed_files(db, name); !deleted) return deleted;
        return delete_ownership_rows(db, name);
    });
}

Result<std::vector<PackageState>> package_states(sqlite3* db,
                                                 const std::vector<std::string>& names) {
    std::vector<PackageState> states;
    states.reserve(names.size());
    // One read transaction around the loop, so the states of all names describe the same moment
    // even if another process writes meanwhile.
    auto read = in_read_transaction(db, [&]() -> Result<void> {
        // The LEFT JOIN keeps a package that has no reason, with NULL in its place. That gives
        // three outcomes: no row for a package that is not installed, a row with NULL for an
        // untracked one, and a row with text for a tracked one.
        auto stmt = prepare(db,
                            "SELECT r.reason FROM packages p LEFT JOIN package_reasons r ON "
                            "r.name = p.name WHERE p.name = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        for (const auto& name : names) {
            if (auto bound = bind_texts(stmt->get(), {name}); !bound) return bound;
            auto row = step(stmt->get());
            if (!row) return std::unexpected(row.error());
            PackageState state{*row, std::nullopt};
            // NULL is checked first so that an untracked package gives no reason instead of going
            // through column_text. The column may be looked at only when the step returned a row.
            if (*row && sqlite3_column_type(stmt->get(), 0) != SQLITE_NULL) {
                auto reason = column_text(stmt->get(), 0);
                if (!reason) return std::unexpected(reason.error());
                state.reason = std::move(*reason);
            }
            // Pushed for every name, installed or not, so that states[i] belongs to names[i],
            // repeated names included.
            states.push_back(std::move(state));
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return states;
}

// The joins count a path only while its package is both installed and tracked. delete_package
// alone removes just the `packages` row; file rows left behind that way are ignored here.
Result<std::vector<std::string>> recorded_paths(sqlite3* db, std::string_view name) {
    return query_texts(db,
                       "SELECT f.path FROM package_files f JOIN packages p ON p.name = f.name "
                       "JOIN package_reasons r ON r.name = f.name WHERE f.name = ?1",
                       {name});
}

Result<std::vector<std::optional<std::string>>> other_owners(sqlite3* db,
                                                             const std::vector<std::string>& paths,
                                                             std::string_view name) {
    std::vector<std::optional<std::string>> owners;
    owners.reserve(paths.size());
    auto read = in_read_transaction(db, [&]() -> Result<void> {
        // Names one other owner per path, the first by name, so the answer is the same on each
        // call. If "a", "b" and "c" own a path and `name` is "a", the result is "b".
        auto stmt = cached_statement(
            db,
            "SELECT f.name FROM package_files f JOIN packages p ON p.name = f.name JOIN "
            "package_reasons r ON r.name = f.name WHERE f.path = ?1 AND f.name <> ?2 ORDER BY "
            "f.name LIMIT 1");
        if (!stmt) return std::unexpected(stmt.error());
        for (const auto& path : paths) {
            if (auto bound = bind_texts(stmt->get(), {path, name}); !bound) return bound;
            auto found = texts(stmt->get());
            if (!found) return std::unexpected(found.error());
            // A path without another owner still gets an entry, nullopt, which keeps owners[i] in
            // step with paths[i].
            owners.push_back(found->empty() ? std::nullopt
                                            : std::optional(std::move(found->front())));
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return owners;
}

// `name` must be a bare package name, because store_ownership cuts the version off: a package that
// asks for "bar@2" is found under "bar". The version it asked for is not checked, and a package
// that lists itself is among the results.
Result<std::vector<std::string>> dependents_of(sqlite3* db, std::string_view name) {
    return query_texts(db,
                       "SELECT d.name FROM package_depends d JOIN packages p ON p.name = d.name "
                       "JOIN package_reasons r ON r.name = d.name WHERE d.depends = ?1 ORDER BY "
                       "d.name",
                       {name});
}

}  // namespace vesk::store
