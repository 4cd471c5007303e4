/*
 * Opens SQLite connections, runs statements on them and hands back their columns only after
 * checking the type. Changes go through execute, which borrows a statement from a per-connection
 * cache, binds its parameters as text and steps it once; queries bind, then step row by row and
 * read with the column functions. That cache is shared state keyed by the connection pointer, so
 * connections have to be closed through close_db, as the Db handle does. A failure from SQLite
 * comes back as a Result carrying the text the connection holds at that moment.
 */
#include "store/sqlite.hpp"

#include <fmt/format.h>

#include <map>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "formats/version.hpp"

namespace vesk::store {
namespace {

// Finds the connection through the statement, so functions that are handed only a statement can
// still report SQLite's text.
Error statement_error(sqlite3_stmt* stmt) { return sqlite_error(sqlite3_db_handle(stmt)); }

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_BLOB:
            return "a blob";
        case SQLITE_NULL:
            return "NULL";
        default:
            return "text";
    }
}

// Gives, for example, "column 1 (serial) holds text, not the expected type". SQLite may return a
// null column name, which is shown as "?".
Error column_type_error(sqlite3_stmt* stmt, int index, int type) {
    const char* name = sqlite3_column_name(stmt, index);
    return Error{fmt::format("column {} ({}) holds {}, not the expected type", index,
                             name ? name : "?", type_name(type)),
                 {}};
}

// Statements of each open connection by their text: preparing costs more than running most
// of them.
std::map<sqlite3*, std::map<std::string, Stmt, std::less<>>>& statement_cache() {
    // The transparent std::less<> lets find search with a string_view, so a cache hit builds no
    // std::string.
    static std::map<sqlite3*, std::map<std::string, Stmt, std::less<>>> cache;
    return cache;
}

// Each connection is used by one thread only (the main one), so SQLite need not lock it on
// every call, nor count its allocations under a global lock: those locks cost more than the
// insert itself when an update stores a large index.
void configure_sqlite_once() {
    // The static initialiser runs the lambda on the first call only. It has to come before the
    // first open, because opening initialises SQLite and sqlite3_config is refused after that.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // fails harmlessly once initialized
        return true;
    }();
    (void)configured;
}

// SQLite passes both texts with their byte lengths and no promise of a terminating zero, so the
// views are built from the sizes.
extern "C" int compare_natural_versions(void*, int a_size, const void* a, int b_size,
                                        const void* b) {
    return formats::compare_versions(
        std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(a_size)),
        std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(b_size)),
        formats::VersionOrder::natural);
}

Result<Db> open_with(const std::string& path, int flags) {
    configure_sqlite_once();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Ownership is taken before rc is looked at: sqlite3_open_v2 usually hands out a handle even
    // when it fails, and that handle must be closed too.
    Db db(raw);
    if (rc != SQLITE_OK) {
        // Without a handle there is no connection to ask for its message, so the text comes from
        // the result code alone.
        if (!db) return fail(sqlite3_errstr(rc));
        return std::unexpected(sqlite_error(db.get()));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), 5000);
    // A collation belongs to one connection, not to the file. It is registered on each one opened
    // here, since a statement that names vesk_natural fails to prepare on a connection lacking it.
    if (const int made = sqlite3_create_collation_v2(db.get(), "vesk_natural", SQLITE_UTF8, nullptr,
                                                     compare_natural_versions, nullptr);
        made != SQLITE_OK) {
        return std::unexpected(sqlite_error(db.get()));
    }
    return db;
}

// An in-memory database is private to its connection and vanishes when that closes. It is opened
// for writing even for read-only callers, because the table has to be created in it.
Result<Db> open_empty(const DatabaseFile& database) {
    auto db = open_with(":memory:", SQLITE_OPEN_READWRITE);
    if (!db) return fail_over(db.error(), database.open_error);
    if (auto created = execute(db->get(), database.create_table); !created) {
        return fail_over(created.error(), database.table_error);
    }
    return db;
}

}  // namespace

void close_db(sqlite3* db) {
    // The statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalised ones. Dropping the entry also keeps a later connection allocated at the same
    // address from finding statements of this one.
    statement_cache().erase(db);
    sqlite3_close(db);
}

// The map keeps ownership and the loan only resets the statement at its end. Two loans of the same
// text would share one statement, so binding the second would cut short the rows of the first. A
// text that fails to prepare is not kept, and the next call tries it again.
Result<StmtLoan> cached_statement(sqlite3* db, std::string_view sql) {
    auto& statements = statement_cache()[db];
    auto found = statements.find(sql);
    if (found == statements.end()) {
        auto stmt = prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        found = statements.emplace(std::string(sql), std::move(*stmt)).first;
    }
    return StmtLoan(found->second.get());
}

Result<Db> open(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// The folder and file checks come before open, because open creates a missing file and a refused
// path must not reach SQLite.
Result<Db> open_database(const DatabaseFile& database) {
    if (auto ready = ensure_private_folder(database.folder, database.folder_error); !ready) {
        return std::unexpected(ready.error());
    }
    if (auto trusted = check_private_file(database.file); !trusted) {
        return std::unexpected(trusted.error());
    }
    auto db = open(database.file);
    if (!db) return fail_over(db.error(), database.open_error);
    if (auto created = execute(db->get(), database.create_table); !created) {
        return fail_over(created.error(), database.table_error);
    }
    return db;
}

Result<Db> open_database_readonly(const DatabaseFile& database) {
    auto folder = check_private_folder(database.folder);
    if (!folder) return std::unexpected(folder.error());
    if (auto trusted = check_private_file(database.file); !trusted) {
        return std::unexpected(trusted.error());
    }
    // Tested before opening, since a read-only open of a missing file is an error, whereas here it
    // counts as an empty database.
    if (!*folder || !exists(database.file)) return open_empty(database);
    auto db = open_with(database.file, SQLITE_OPEN_READONLY);
    if (!db) return fail_over(db.error(), database.open_error);
    // A query reads each page about once, so a small page cache that keeps reusing the same
    // memory beats the default 2 MB one, whose every fresh page costs a page fault; a tuning
    // only, so a failure is of no consequence.
    sqlite3_exec(db->get(), "PRAGMA cache_size = 64", nullptr, nullptr, nullptr);
    // SQLite reads the file only now, so an unreadable one is reported here.
    auto present = has_table(db->get(), database.table);
    if (!present) return fail_over(present.error(), database.open_error);
    // The file's connection is closed on return, and the caller gets the in-memory one in its
    // place.
    if (!*present) return open_empty(database);
    return db;
}

Result<bool> has_table(sqlite3* db, std::string_view table) {
    // Asked for every package installed, removed or checked: one cached statement.
    auto stmt =
        cached_statement(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), {table}); !bound) {
        return std::unexpected(bound.error());
    }
    // The answer is whether a row came back. The loan ends on return and resets the statement, so
    // it holds no read lock afterwards.
    return step(stmt->get());
}

Result<bool> has_tables(sqlite3* db, std::initializer_list<std::string_view> tables) {
    for (const std::string_view table : tables) {
        auto present = has_table(db, table);
        // The first failure or missing table is passed on as it is and the rest are not asked for.
        // An empty list gives true.
        if (!present || !*present) return present;
    }
    return true;
}

// SQLite keeps only the latest message of a connection, so this has to be called before anything
// else runs on it.
Error sqlite_error(sqlite3* db) { return Error{sqlite3_errmsg(db), {}}; }

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so `sql` needs no terminating zero. SQLite compiles the first
    // statement only and the tail is not asked for, so each text must hold a single statement.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        return std::unexpected(sqlite_error(db));
    }
    return Stmt(raw);
}

namespace {

template <typename Params>
Result<void> bind_all(sqlite3_stmt* stmt, const Params& params) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so a reused one
    // is reset first.
    sqlite3_reset(stmt);
    // This is the highest parameter number, not the number of places: a statement using ?1 twice
    // and ?2 to ?8 once takes 8 values. Without the check, a parameter left out would silently be
    // NULL or keep its value from an earlier run.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<int>(params.size()) != expected) {
        return fail(fmt::format("{} parameters given for a statement that takes {}", params.size(),
                                expected));
    }
    int index = 1;
    for (auto param : params) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes. For a vector, `param` is a copy that dies
        // at the end of each round, and a cached statement outlives its callers' strings.
        // Positions count from 1.
        if (sqlite3_bind_text(stmt, index++, param.data(), static_cast<int>(param.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            return std::unexpected(statement_error(stmt));
        }
    }
    return {};
}

}  // namespace

Result<void> bind_texts(sqlite3_stmt* stmt, std::initializer_list<std::string_view> params) {
    return bind_all(stmt, params);
}

Result<void> bind_texts(sqlite3_stmt* stmt, const std::vector<std::string>& params) {
    return bind_all(stmt, params);
}

Result<bool> step(sqlite3_stmt* stmt) {
    switch (sqlite3_step(stmt)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            return std::unexpected(statement_error(stmt));
    }
}

Result<std::string_view> column_view(sqlite3_stmt* stmt, int index) {
    // The type is read before the text, because sqlite3_column_text may convert the value and
    // leave the type undefined. The byte count is taken after it, so it measures the UTF-8 form.
    const int type = sqlite3_column_type(stmt, index);
    if (type != SQLITE_TEXT) return std::unexpected(column_type_error(stmt, index, type));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const std::string_view text(data ? data : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
    if (!is_valid(text)) {
        return fail(fmt::format("column {} holds text that is not valid UTF-8", index));
    }
    return text;
}

Result<std::string> column_text(sqlite3_stmt* stmt, int index) {
    auto text = column_view(stmt, index);
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
}

Result<std::int32_t> column_int32(sqlite3_stmt* stmt, int index) {
    const int type = sqlite3_column_type(stmt, index);
    if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt, index, type));
    const sqlite3_int64 value = sqlite3_column_int64(stmt, index);
    // Fails instead of wrapping: 2147483648 is one above INT32_MAX, and a bare cast would turn it
    // into -2147483648.
    if (value < INT32_MIN || value > INT32_MAX) {
        return fail(fmt::format("column {} holds {}, out of the 32-bit range", index, value));
    }
    return static_cast<std::int32_t>(value);
}

Result<std::int64_t> column_int64(sqlite3_stmt* stmt, int index) {
    const int type = sqlite3_column_type(stmt, index);
    // sqlite3_column_int64 would turn NULL or non-numeric text into 0, so any type but integer is
    // refused first.
    if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt, index, type));
    return sqlite3_column_int64(stmt, index);
}

Result<void> execute(sqlite3_stmt* stmt, std::initializer_list<std::string_view> params) {
    if (auto bound = bind_texts(stmt, params); !bound) return bound;
    auto row = step(stmt);
    if (!row) return std::unexpected(row.error());
    // One step carries a change through to its end, so a row means that a query was passed by
    // mistake.
    if (*row) return fail("a change statement returned a row");
    return {};
}

Result<void> execute(sqlite3* db, std::string_view sql,
                     std::initializer_list<std::string_view> params) {
    // Each distinct text stays prepared until the connection closes, so values belong in `params`,
    // not in `sql`, where they would add an entry each time.
    auto stmt = cached_statement(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    return execute(stmt->get(), params);
}

Result<void> execute(sqlite3* db, std::string_view sql) { return execute(db, sql, {}); }

}  // namespace vesk::store
