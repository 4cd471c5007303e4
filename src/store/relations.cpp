/*
 * Stores and reads what packages provide, conflict with and replace, and decides whether such an
 * entry matches a request. An entry or request is text, either `name` or `name@version`, and
 * versions are compared only as text. The same row shape serves two tables: repo_relations in the
 * cache, keyed by repository, name and version, and package_relations in the local database, keyed
 * by package name alone. Both writers delete the old rows and then insert through insert_rows,
 * while the per-package readers rebuild the lists with read_rows. No transaction is opened here,
 * so a caller that needs delete and insert to hold together must open one.
 */
#include "store/relations.hpp"

#include <fmt/format.h>

#include "store/sqlite.hpp"
#include "system/manifest.hpp"

namespace vesk::store {
namespace {

// The kinds as rows name them, in the order of the Relations members.
constexpr std::string_view kProvides = "provides";
constexpr std::string_view kConflicts = "conflicts";
constexpr std::string_view kReplaces = "replaces";

std::string_view name_of(std::string_view request) { return request.substr(0, request.find('@')); }

bool is_usable_name(std::string_view name) {
    return !name.empty() && system::is_safe_name(name) && name.find(',') == std::string_view::npos;
}

// The pointer leads into the caller's `relations`, so it is good only while that object lives.
// Callers must test for null, which is how rows of an unknown kind get skipped rather than failing
// the read.
std::vector<std::string>* list_of(Relations& relations, std::string_view kind) {
    if (kind == kProvides) return &relations.provides;
    if (kind == kConflicts) return &relations.conflicts;
    if (kind == kReplaces) return &relations.replaces;
    return nullptr;  // a kind a later vesk wrote
}

// Inserts one row per entry with `insert`, which takes (kind, position, target, target name).
template <typename Insert>
Result<void> insert_rows(const Relations& relations, Insert&& insert) {
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {kProvides, &relations.provides},
        {kConflicts, &relations.conflicts},
        {kReplaces, &relations.replaces}};
    // Positions restart at 0 for each list, so kind and position together identify an entry within
    // one package. The first failed insert ends the loop, and the rows already written stay unless
    // the caller rolls back.
    for (const auto& [kind, list] : lists) {
        for (std::size_t position = 0; position < list->size(); ++position) {
            const std::string& target = (*list)[position];
            // The position travels as text like the other parameters. In repo_relations the
            // INTEGER column turns it back into a number, so entry 10 sorts after entry 2 and not
            // before it.
            if (auto stored = insert(kind, fmt::format("{}", position), target, name_of(target));
                !stored) {
                return stored;
            }
        }
    }
    return {};
}

// Reads (kind, target) rows, already in position order, into `relations`.
Result<void> read_rows(sqlite3_stmt* stmt, Relations& relations, int kind_column) {
    for (;;) {
        auto row = step(stmt);
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto kind = column_text(stmt, kind_column);
        if (!kind) return std::unexpected(kind.error());
        auto target = column_text(stmt, kind_column + 1);
        if (!target) return std::unexpected(target.error());
        // Appending restores the recorded order because the queries sort by position within a
        // kind. The order of the kinds themselves does not matter, as each has its own list.
        if (auto* list = list_of(relations, *kind)) list->push_back(std::move(*target));
    }
}

// Expects name in column 0 and version in column 1. Duplicates are kept: a version that provides
// both `foo@1` and `foo@2` appears twice when the bare name `foo` is looked up.
Result<std::vector<Relating>> read_relating(sqlite3_stmt* stmt) {
    std::vector<Relating> found;
    for (;;) {
        auto row = step(stmt);
        if (!row) return std::unexpected(row.error());
        if (!*row) return found;
        auto name = column_text(stmt, 0);
        if (!name) return std::unexpected(name.error());
        auto version = column_text(stmt, 1);
        if (!version) return std::unexpected(version.error());
        found.push_back({std::move(*name), std::move(*version)});
    }
}

// `params` stand in the order of ?1, ?2 and so on in `sql`. The queries passed in have no ORDER
// BY, so callers must not rely on the order of the result.
Result<std::vector<Relating>> find_relating(sqlite3* cache_db, std::string_view sql,
                                            std::initializer_list<std::string_view> params) {
    return read_if_present(cache_db, {"repo_relations"}, [&]() -> Result<std::vector<Relating>> {
        auto stmt = cached_statement(cache_db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto bound = bind_texts(stmt->get(), params); !bound) {
            return std::unexpected(bound.error());
        }
        return read_relating(stmt->get());
    });
}

}  // namespace

std::optional<std::string> invalid_request(std::string_view request) {
    const std::size_t at = request.find('@');
    if (!is_usable_name(request.substr(0, at))) {
        return fmt::format("invalid package name in `{}`", request);
    }
    if (at != std::string_view::npos && at + 1 == request.size()) {
        return fmt::format("empty version in `{}`", request);
    }
    return std::nullopt;
}

// Unlike a request, a replaced name may carry no version.
std::optional<std::string> invalid_replaced_name(std::string_view name) {
    if (!is_usable_name(name) || name.find('@') != std::string_view::npos) {
        return fmt::format("invalid package name `{}`", name);
    }
    return std::nullopt;
}

bool provide_satisfies(std::string_view provided, std::string_view request) {
    if (request.find('@') != std::string_view::npos) return provided == request;
    return name_of(provided) == request;
}

// Tests one conflict entry against another package, given by its name, version and provides. The
// declaring package is not known here, so a caller must leave it out itself if it should not
// conflict with its own name or provides.
bool conflict_matches(std::string_view conflict, std::string_view name, std::string_view version,
                      const std::vector<std::string>& provides) {
    const std::size_t at = conflict.find('@');
    if (at == std::string_view::npos) {
        if (conflict == name) return true;
    } else if (conflict.substr(0, at) == name && conflict.substr(at + 1) == version) {
        return true;
    }
    // Reached also when the name matched but the version did not: conflict `foo@2` misses package
    // `foo` at version 1, yet still matches if that package provides `foo@2`.
    for (const auto& provided : provides) {
        if (provide_satisfies(provided, conflict)) return true;
    }
    return false;
}

// Safe to repeat, since both statements do nothing when their object exists; a table already there
// keeps its columns even if they differ. The table has to come first because the index is built on
// it. The primary key starts with repository, name and version, which also serves the lookups and
// deletes for one package.
Result<void> create_cached_relations(sqlite3* cache_db) {
    for (std::string_view sql :
         {"CREATE TABLE IF NOT EXISTS repo_relations (\n"
          "    repository  TEXT NOT NULL,\n"
          "    name        TEXT NOT NULL,\n"
          "    version     TEXT NOT NULL,\n"
          "    kind        TEXT NOT NULL,\n"
          "    position    INTEGER NOT NULL,\n"
          "    target      TEXT NOT NULL,\n"
          "    target_name TEXT NOT NULL,\n"
          "    PRIMARY KEY (repository, name, version, kind, position)\n"
          ") WITHOUT ROWID",
          // Providers and replacers are looked up by what they name.
          "CREATE INDEX IF NOT EXISTS repo_relations_by_target ON repo_relations "
          "(kind, target_name, repository)"}) {
        if (auto created = execute(cache_db, sql); !created) return created;
    }
    return {};
}

// Replaces the whole set of one cached version. The table must already exist, because the DELETE
// cannot be prepared without it.
Result<void> store_cached_relations(sqlite3* cache_db, std::string_view repository,
                                    std::string_view name, std::string_view version,
                                    const Relations& relations) {
    auto deleted = cached_statement(
        cache_db,
        "DELETE FROM repo_relations WHERE repository = ?1 AND name = ?2 AND version = ?3");
    if (!deleted) return std::unexpected(deleted.error());
    // Deleting first matters when a list shrinks. Going from three provides to one, the insert
    // would replace only position 0 and leave the old positions 1 and 2 behind.
    if (auto done = execute(deleted->get(), {repository, name, version}); !done) return done;
    // Tested after the delete, so storing empty relations clears what was recorded.
    if (relations.empty()) return {};
    auto insert = cached_statement(cache_db,
                                   "INSERT OR REPLACE INTO repo_relations (repository, name, "
                                   "version, kind, position, target, target_name) VALUES (?1, "
                                   "?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return std::unexpected(insert.error());
    return insert_rows(relations, [&](std::string_view kind, const std::string& position,
                                      std::string_view target, std::string_view target_name) {
        return execute(insert->get(),
                       {repository, name, version, kind, position, target, target_name});
    });
}

// A version with no rows gives empty Relations, so the result does not tell an unknown package
// from one that declares nothing.
Result<Relations> cached_relations(sqlite3* cache_db, std::string_view repository,
                                   std::string_view name, std::string_view version) {
    return read_if_present(cache_db, {"repo_relations"}, [&]() -> Result<Relations> {
        auto stmt = cached_statement(cache_db,
                                     "SELECT kind, target FROM repo_relations WHERE repository "
                                     "= ?1 AND name = ?2 AND version = ?3 ORDER BY kind, position");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto bound = bind_texts(stmt->get(), {repository, name, version}); !bound) {
            return std::unexpected(bound.error());
        }
        Relations relations;
        if (auto read = read_rows(stmt->get(), relations, 0); !read) {
            return std::unexpected(read.error());
        }
        return relations;
    });
}

// With `name`, removes the rows of all its versions in that repository; with nullopt, those of the
// whole repository.
Result<void> delete_cached_relations(sqlite3* cache_db, std::string_view repository,
                                     std::optional<std::string_view> name) {
    return read_if_present(cache_db, {"repo_relations"}, [&]() -> Result<void> {
        if (name) {
            return execute(cache_db,
                           "DELETE FROM repo_relations WHERE repository = ?1 AND name = ?2",
                           {repository, *name});
        }
        return execute(cache_db, "DELETE FROM repo_relations WHERE repository = ?1", {repository});
    });
}

// Applies the rule of provide_satisfies in SQL, so the two must change together. Only declared
// provides count: a package that is itself called by the requested name is not found here.
Result<std::vector<Relating>> find_cached_providers(sqlite3* cache_db, std::string_view repository,
                                                    std::string_view request) {
    if (request.find('@') != std::string_view::npos) {
        // The condition on target_name follows from the one on target, but it lets the lookup use
        // the index, which does not hold target.
        return find_relating(cache_db,
                             "SELECT name, version FROM repo_relations WHERE kind = 'provides' "
                             "AND target_name = ?1 AND repository = ?2 AND target = ?3",
                             {name_of(request), repository, request});
    }
    return find_relating(cache_db,
                         "SELECT name, version FROM repo_relations WHERE kind = 'provides' AND "
                         "target_name = ?1 AND repository = ?2",
                         {request, repository});
}

// `name` must be bare, as it is compared with target_name, which has no version part.
Result<std::vector<Relating>> find_cached_replacers(sqlite3* cache_db, std::string_view repository,
                                                    std::string_view name) {
    return find_relating(cache_db,
                         "SELECT name, version FROM repo_relations WHERE kind = 'replaces' AND "
                         "target_name = ?1 AND repository = ?2",
                         {name, repository});
}

// Rows carry no version, so the relations of a newly stored version take the place of those of the
// previous one.
Result<void> store_installed_relations(sqlite3* local_db, std::string_view name,
                                       const Relations& relations) {
    auto deleted = cached_statement(local_db, "DELETE FROM package_relations WHERE name = ?1");
    if (!deleted) return std::unexpected(deleted.error());
    if (auto done = execute(deleted->get(), {name}); !done) return done;
    if (relations.empty()) return {};
    auto insert = cached_statement(
        local_db,
        "INSERT OR REPLACE INTO package_relations (name, kind, position, target) VALUES (?1, ?2, "
        "?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    // The bare target name is dropped because this table has no column for it.
    return insert_rows(relations, [&](std::string_view kind, const std::string& position,
                                      std::string_view target, std::string_view) {
        return execute(insert->get(), {name, kind, position, target});
    });
}

Result<void> delete_installed_relations(sqlite3* local_db, std::string_view name) {
    return read_if_present(local_db, {"package_relations"}, [&]() -> Result<void> {
        return execute(local_db, "DELETE FROM package_relations WHERE name = ?1", {name});
    });
}

// Maps each package name to its relations. The join leaves out rows whose package is no longer in
// `packages`. A package without relation rows has no entry, so callers must look names up rather
// than expect each installed one.
Result<std::unordered_map<std::string, Relations>> installed_relations(sqlite3* local_db) {
    using ByName = std::unordered_map<std::string, Relations>;
    return read_if_present(local_db, {"package_relations"}, [&]() -> Result<ByName> {
        auto stmt = prepare(local_db,
                            "SELECT r.name, r.kind, r.target FROM package_relations r JOIN "
                            "packages p ON p.name = r.name ORDER BY r.name, r.kind, r.position");
        if (!stmt) return std::unexpected(stmt.error());
        ByName all;
        for (;;) {
            auto row = step(stmt->get());
            if (!row) return std::unexpected(row.error());
            if (!*row) return all;
            auto name = column_text(stmt->get(), 0);
            auto kind = column_text(stmt->get(), 1);
            auto target = column_text(stmt->get(), 2);
            if (!name || !kind || !target) continue;  // a row vesk could not have written
            // The entry is created before the kind is checked, so a package whose rows are all of
            // unknown kinds appears with empty lists.
            if (auto* list = list_of(all[*name], *kind)) list->push_back(std::move(*target));
        }
    });
}

// Reads by name without the join used in installed_relations, so it does not check that the
// package is installed.
Result<Relations> installed_relations_of(sqlite3* local_db, std::string_view name) {
    return read_if_present(local_db, {"package_relations"}, [&]() -> Result<Relations> {
        auto stmt = cached_statement(local_db,
                                     "SELECT kind, target FROM package_relations WHERE name = ?1 "
                                     "ORDER BY kind, position");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto bound = bind_texts(stmt->get(), {name}); !bound) {
            return std::unexpected(bound.error());
        }
        Relations relations;
        if (auto read = read_rows(stmt->get(), relations, 0); !read) {
            return std::unexpected(read.error());
        }
        return relations;
    });
}

}  // namespace vesk::store
