/*
 * Answers questions about installed and cached packages with SELECT statements only. Most queries
 * go through `collect`, which binds the parameters and turns every row into an owned value, and
 * `first` narrows such a list to an optional. The two for_each functions instead hand rows to a
 * callback while reusing one record. Several queries name the ownership tables without checking
 * for them and fail to prepare on a database that lacks them, so callers find out first with
 * has_ownership_tables or pass the answer in as `tables`.
 */
#include "store/queries.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::store {
namespace {

// Runs a row-set query and converts every row with `read`; the first failure ends it.
template <typename Row, typename Params = std::initializer_list<std::string_view>, typename Read>
Result<std::vector<Row>> collect(sqlite3* db, std::string_view sql, const Params& params,
                                 Read read) {
    // A braced list such as {name} cannot be deduced as a template argument, so Params falls back
    // to its default, an initializer_list of string_view; {} then binds nothing.
    auto stmt = prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), params); !bound) {
        return std::unexpected(bound.error());
    }
    std::vector<Row> rows;
    for (;;) {
        auto row = step(stmt->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        // The row must be converted before the next step, because SQLite's column pointers end
        // there.
        auto converted = read(stmt->get());
        if (!converted) return std::unexpected(converted.error());
        rows.push_back(std::move(*converted));
    }
}

Result<std::string> read_text(sqlite3_stmt* stmt) { return column_text(stmt, 0); }

// Expects the name in column 0 and the version in column 1 and ignores further columns, which lets
// find_installed use it on its wider row.
Result<InstalledPackage> read_package(sqlite3_stmt* stmt) {
    auto name = column_text(stmt, 0);
    if (!name) return std::unexpected(name.error());
    auto version = column_text(stmt, 1);
    if (!version) return std::unexpected(version.error());
    return InstalledPackage{std::move(*name), std::move(*version)};
}

Result<CachedVersion> read_cached(sqlite3_stmt* stmt) {
    CachedVersion cached;
    // The order of these pointers has to match the SELECT list: name, version, repository.
    std::string* fields[] = {&cached.name, &cached.version, &cached.repository};
    for (int i = 0; i < 3; ++i) {
        auto text = column_text(stmt, i);
        if (!text) return std::unexpected(text.error());
        *fields[i] = std::move(*text);
    }
    return cached;
}

// Separates "no row" (nullopt) from a failed query (the error). The whole list has been read by
// then, so this suits queries that give few rows.
template <typename T>
Result<std::optional<T>> first(Result<std::vector<T>> rows) {
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::optional(std::move(rows->front()));
}

}  // namespace

Result<std::vector<InstalledPackage>> list_installed_by_name(sqlite3* local_db) {
    return collect<InstalledPackage>(local_db, "SELECT name, version FROM packages ORDER BY name",
                                     {}, read_package);
}

namespace {

// Both forms give the same five columns, so read_detail serves either. The LEFT JOIN keeps
// packages without a reason row and COALESCE reports them as explicit, the reason the form without
// the table gives to all. `tables` must be true only when package_reasons exists.
std::string_view installed_details_sql(bool tables) {
    return tables ? "SELECT p.name, p.version, COALESCE(CAST(p.installed_at AS TEXT), ''), "
                    "COALESCE(CAST(p.origin AS TEXT), ''), COALESCE(r.reason, 'explicit') "
                    "FROM packages p LEFT JOIN package_reasons r ON r.name = p.name ORDER BY p.name"
                  : "SELECT name, version, COALESCE(CAST(installed_at AS TEXT), ''), "
                    "COALESCE(CAST(origin AS TEXT), ''), 'explicit' FROM packages ORDER BY name";
}

// Overwrites all five fields, so nothing of the previous row remains when `detail` is reused, and
// assign can keep the capacity the strings already have. After an error `detail` may hold a mix of
// two rows.
Result<void> read_detail(sqlite3_stmt* stmt, InstalledDetail& detail) {
    std::string* fields[] = {&detail.row.name, &detail.row.version, &detail.row.installed_at,
                             &detail.row.origin, &detail.reason};
    for (int i = 0; i < 5; ++i) {
        auto text = column_view(stmt, i);
        if (!text) return std::unexpected(text.error());
        fields[i]->assign(*text);
    }
    return {};
}

}  // namespace

Result<std::vector<InstalledDetail>> list_installed_details(sqlite3* local_db, bool tables) {
    return collect<InstalledDetail>(local_db, installed_details_sql(tables), {},
                                    [](sqlite3_stmt* stmt) -> Result<InstalledDetail> {
                                        InstalledDetail detail;
                                        if (auto read = read_detail(stmt, detail); !read) {
                                            return std::unexpected(read.error());
                                        }
                                        return detail;
                                    });
}

Result<void> for_each_installed_detail(
    sqlite3* local_db, bool tables,
    const std::function<Result<void>(const InstalledDetail&)>& visit) {
    auto stmt = prepare(local_db, installed_details_sql(tables));
    if (!stmt) return std::unexpected(stmt.error());
    // One record serves all rows: `visit` gets a reference whose content changes with the next
    // row, so it has to copy what it wants to keep. An error from `visit` ends the walk and is
    // returned unchanged.
    InstalledDetail detail;
    for (;;) {
        auto row = step(stmt->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        if (auto read = read_detail(stmt->get(), detail); !read) return read;
        if (auto visited = visit(detail); !visited) return visited;
    }
}

// count(*) without GROUP BY gives one row even for an empty table, so the usual 0 comes from
// SQLite and not from the empty-list branch.
Result<std::size_t> count_installed(sqlite3* local_db) {
    auto rows = collect<std::int64_t>(local_db, "SELECT count(*) FROM packages", {},
                                      [](sqlite3_stmt* stmt) -> Result<std::int64_t> {
                                          return sqlite3_column_int64(stmt, 0);
                                      });
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() ? 0 : static_cast<std::size_t>(rows->front());
}

Result<std::optional<InstalledRow>> find_installed(sqlite3* local_db, std::string_view name) {
    // installed_at is only shown, so whatever SQLite holds there is shown as text.
    return first(collect<InstalledRow>(
        local_db,
        "SELECT name, version, COALESCE(CAST(installed_at AS TEXT), ''), "
        "COALESCE(CAST(origin AS TEXT), '') FROM packages WHERE name = ?1",
        {name}, [](sqlite3_stmt* stmt) -> Result<InstalledRow> {
            auto package = read_package(stmt);
            if (!package) return std::unexpected(package.error());
            auto installed_at = column_text(stmt, 2);
            if (!installed_at) return std::unexpected(installed_at.error());
            auto origin = column_text(stmt, 3);
            if (!origin) return std::unexpected(origin.error());
            return InstalledRow{std::move(package->name), std::move(package->version),
                                std::move(*installed_at), std::move(*origin)};
        }));
}

Result<bool> has_ownership_tables(sqlite3* local_db) {
    return has_tables(local_db, {"package_reasons", "package_files", "package_depends"});
}

// The join leaves out a reason whose package has no `packages` row.
Result<std::optional<std::string>> find_reason(sqlite3* local_db, std::string_view name) {
    return first(collect<std::string>(local_db,
                                      "SELECT r.reason FROM package_reasons r JOIN packages p "
                                      "ON p.name = r.name WHERE r.name = ?1",
                                      {name}, read_text));
}

Result<std::vector<std::string>> recorded_depends(sqlite3* local_db, std::string_view name) {
    return collect<std::string>(
        local_db, "SELECT depends FROM package_depends WHERE name = ?1 ORDER BY position", {name},
        read_text);
}

// Both joins are needed to count only tracked packages: one drops paths of names no longer
// installed, the other those without a reason. Several packages may list the same path, and all of
// them are returned.
Result<std::vector<InstalledPackage>> recorded_owners(sqlite3* local_db, std::string_view path) {
    return collect<InstalledPackage>(local_db,
                                     "SELECT p.name, p.version FROM package_files f "
                                     "JOIN packages p ON p.name = f.name "
                                     "JOIN package_reasons r ON r.name = f.name "
                                     "WHERE f.path = ?1 ORDER BY p.name",
                                     {path}, read_package);
}

// Looks one level deep. If B is unneeded and A is needed only by B, just B is returned, and A
// follows once B is gone. Two dependencies that need each other are therefore never returned.
Result<std::vector<InstalledPackage>> recorded_unneeded_dependencies(sqlite3* local_db) {
    auto relations = has_table(local_db, "package_relations");
    if (!relations) return std::unexpected(relations.error());
    if (!*relations) {
        return collect<InstalledPackage>(
            local_db,
            "SELECT p.name, p.version FROM packages p JOIN package_reasons r ON r.name = p.name "
            "WHERE r.reason = 'dependency' AND NOT EXISTS ("
            "SELECT 1 FROM package_depends d JOIN packages q ON q.name = d.name "
            "JOIN package_reasons s ON s.name = d.name WHERE d.depends = p.name) "
            "ORDER BY p.name",
            {}, read_package);
    }
    // A package is needed too when an installed package depends on a name it provides.
    return collect<InstalledPackage>(
        local_db,
        "SELECT p.name, p.version FROM packages p JOIN package_reasons r ON r.name = p.name "
        "WHERE r.reason = 'dependency' AND NOT EXISTS ("
        "SELECT 1 FROM package_depends d JOIN packages q ON q.name = d.name "
        "JOIN package_reasons s ON s.name = d.name WHERE d.depends = p.name) "
        "AND NOT EXISTS (SELECT 1 FROM package_relations v JOIN package_depends d ON d.depends = "
        "(CASE WHEN instr(v.target, '@') > 0 THEN substr(v.target, 1, instr(v.target, '@') - 1) "
        "ELSE v.target END) JOIN packages q ON q.name = d.name "
        "JOIN package_reasons s ON s.name = d.name WHERE v.name = p.name AND v.kind = 'provides') "
        "ORDER BY p.name",
        {}, read_package);
}

// Without the tables no package can have a reason, so all of them are untracked. NOT IN matches
// nothing once its subquery yields a NULL, so the query relies on package_reasons holding no NULL
// name.
Result<std::vector<InstalledPackage>> list_untracked(sqlite3* local_db, bool tables) {
    if (!tables) return list_installed_by_name(local_db);
    return collect<InstalledPackage>(local_db,
                                     "SELECT name, version FROM packages WHERE name NOT IN "
                                     "(SELECT name FROM package_reasons) ORDER BY name",
                                     {}, read_package);
}

Result<std::optional<std::string>> find_cached_depends(
    sqlite3* cache_db, std::string_view name, std::string_view version,
    const std::vector<std::string>& repositories) {
    auto rows = collect<std::pair<std::string, std::string>>(
        cache_db, "SELECT depends, repository FROM repo_cache WHERE name = ?1 AND version = ?2",
        {name, version}, [](sqlite3_stmt* stmt) -> Result<std::pair<std::string, std::string>> {
            auto depends = column_text(stmt, 0);
            if (!depends) return std::unexpected(depends.error());
            auto repository = column_text(stmt, 1);
            if (!repository) return std::unexpected(repository.error());
            return std::pair{std::move(*depends), std::move(*repository)};
        });
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    // The outer loop runs over `repositories`, so their order decides and not the order of the
    // rows: with {"core", "extra"} and rows from extra and core, core's text is returned.
    for (const auto& repository : repositories) {
        for (auto& [depends, listed_by] : *rows) {
            if (listed_by == repository) return std::optional(std::move(depends));
        }
    }
    // No listed repository has this version, so any row's text will do. It may be empty, which
    // differs from the nullopt above for a version with no record.
    return std::optional(std::move(rows->front().first));
}

// Gives the rows of every repository and version in no set order; a caller that needs one has to
// sort.
Result<std::vector<CachedVersion>> list_cached_versions(sqlite3* cache_db, std::string_view name) {
    return collect<CachedVersion>(
        cache_db, "SELECT name, version, repository FROM repo_cache WHERE name = ?1", {name},
        read_cached);
}

namespace {

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `terms` with their ASCII letters in lower case, as holds_all compares them.
std::vector<std::string> folded(const std::vector<std::string>& terms) {
    std::vector<std::string> result;
    for (std::string term : terms) {
        std::transform(term.begin(), term.end(), term.begin(), fold_ascii);
        result.push_back(std::move(term));
    }
    return result;
}

// Whether `name` holds every one of `folded_terms` with ASCII letters compared without case,
// as SQL's LIKE compares them. `buffer` is reused between calls.
bool holds_all(std::string_view name, const std::vector<std::string>& folded_terms,
               std::string& buffer) {
    buffer.assign(name);
    std::transform(buffer.begin(), buffer.end(), buffer.begin(), fold_ascii);
    // The terms may occur in any order and may overlap: "LibFoo-dev" holds both "dev" and "lib".
    // With no terms each name matches. Unlike in a LIKE pattern, '%' and '_' stand for themselves.
    return std::all_of(folded_terms.begin(), folded_terms.end(), [&](const std::string& term) {
        return buffer.find(term) != std::string::npos;
    });
}

}  // namespace

// All terms have to occur in one provided name; a package providing "foo" and "bar" separately
// does not match the two terms together. The result has the type for_each_newest_version takes as
// `also`.
Result<std::unordered_set<std::string>> names_providing(sqlite3* cache_db,
                                                        const std::vector<std::string>& terms) {
    using Names = std::unordered_set<std::string>;
    return read_if_present(cache_db, {"repo_relations"}, [&]() -> Result<Names> {
        auto stmt = prepare(cache_db,
                            "SELECT DISTINCT name, target_name FROM repo_relations WHERE kind = "
                            "'provides'");
        if (!stmt) return std::unexpected(stmt.error());
        const std::vector<std::string> folded_terms = folded(terms);
        Names names;
        std::string buffer;
        for (;;) {
            auto row = step(stmt->get());
            if (!row) return std::unexpected(row.error());
            if (!*row) return names;
            auto provided = column_view(stmt->get(), 1);
            if (!provided) return std::unexpected(provided.error());
            // Tested on the view first, so the package name is copied only for a match.
            if (!holds_all(*provided, folded_terms, buffer)) continue;
            auto name = column_text(stmt->get(), 0);
            if (!name) return std::unexpected(name.error());
            names.insert(std::move(*name));
        }
    });
}

// Visits at most one version per name: the last one, in byte order, of the earliest entry in
// `repositories` that has the name. Names found in none of them are skipped, so an empty list
// visits nothing. `visit` gets a reference to a record that is reused and must copy what it keeps.
Result<void> for_each_newest_version(sqlite3* cache_db,
                                     const std::vector<std::string>& repositories,
                                     const std::vector<std::string>& terms,
                                     const std::function<void(const CachedVersion&)>& visit,
                                     const std::unordered_set<std::string>& also) {
    // One pass in the primary key's order (name, version, repository), which SQLite reads
    // from its covering index without sorting: within a name the versions come in byte order,
    // the order a bare-name lookup picks the newest by, so the last row of the best-placed
    // repository is the pick. The terms are matched here rather than with LIKE, once per
    // name instead of once per row, and before any text is copied.
    auto stmt = prepare(cache_db,
                        "SELECT name, version, repository FROM repo_cache "
                        "ORDER BY name, version, repository");
    if (!stmt) return std::unexpected(stmt.error());
    const std::vector<std::string> folded_terms = folded(terms);
    CachedVersion pick;  // pick.name: the name of the rows being read
    // pick.name starts out empty, so comparing names alone would miss the start of a first group
    // whose name is empty.
    bool first_row = true;
    bool wanted = false;
    std::size_t best = repositories.size();  // the pick's place in `repositories`, if any
    std::string buffer;
    // `best` equal to the list's size means that no listed repository had the name. The pick would
    // then still carry the version of an earlier name, so it must not be visited.
    auto close_name = [&] {
        if (wanted && best < repositories.size()) visit(pick);
    };
    for (;;) {
        auto row = step(stmt->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto current = column_view(stmt->get(), 0);
        if (!current) return std::unexpected(current.error());
        if (first_row || *current != pick.name) {
            first_row = false;
            // Has to run before pick.name is overwritten, since it reports the group that just
            // ended. On the first row `wanted` is still false and nothing is visited.
            close_name();
            pick.name = *current;
            // `also` admits names that fail the terms, such as packages that merely provide a
            // match.
            wanted = holds_all(pick.name, folded_terms, buffer) || also.contains(pick.name);
            best = repositories.size();
        }
        if (!wanted) continue;
        auto repository = column_view(stmt->get(), 2);
        if (!repository) return std::unexpected(repository.error());
        // Only a repository placed no later than the current pick's can replace it.
        const auto searched = repositories.begin() +
                              static_cast<std::ptrdiff_t>(std::min(best + 1, repositories.size()));
        // With {"core", "extra"} and the rows 1.0 extra, 1.1 core, 1.2 extra: the first sets
        // `best` to 1, the second is found at 0 and replaces it, and the third is searched for in
        // "core" alone and skipped, leaving 1.1 from core. A later row of the same repository
        // still replaces the pick, because the search includes place `best` itself.
        const auto listed_by = std::find(repositories.begin(), searched, *repository);
        if (listed_by == searched) continue;
        auto text = column_view(stmt->get(), 1);
        if (!text) return std::unexpected(text.error());
        best = static_cast<std::size_t>(listed_by - repositories.begin());
        pick.version = *text;
        pick.repository = *repository;
    }
    // No row follows the last name to close its group, so it is closed here. After an error this
    // is not reached: names visited before it stay visited, and the unfinished one is dropped.
    close_name();
    return {};
}

}  // namespace vesk::store
