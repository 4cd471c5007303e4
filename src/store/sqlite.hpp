#pragma once
// store/ (vesk::store): the two SQLite databases: the wrapper, schemas and every statement.
// A thin wrapper over SQLite: connections, statements, text binding and checked reads.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/handles.hpp"

namespace vesk::store {

/// Finalises the statements cached for `db` (see cached_statement), then closes it.
void close_db(sqlite3* db);

using Db = std::unique_ptr<sqlite3, Closer<close_db>>;
using Stmt = std::unique_ptr<sqlite3_stmt, Closer<sqlite3_finalize>>;
/// A cached statement on loan: reset (its read lock released) when the loan ends.
using StmtLoan = std::unique_ptr<sqlite3_stmt, Closer<sqlite3_reset>>;

/// Opens (creating when missing) a database for reading and writing, with a 5000 ms busy
/// timeout and extended result codes. The error is SQLite's text.
Result<Db> open(const std::string& path);

/// A database file with the one table it must hold, and the messages of each way opening it
/// can fail.
struct DatabaseFile {
    std::string folder;
    std::string file;
    std::string table;         // the table create_table makes
    std::string folder_error;  // the folder cannot be created
    std::string open_error;    // the file cannot be opened or created
    std::string create_table;  // CREATE TABLE IF NOT EXISTS ...
    std::string table_error;   // the table cannot be created
};

/// Makes sure the private folder exists, checks and opens the file, creates the table.
Result<Db> open_database(const DatabaseFile& database);

/// Opens an existing database read only: nothing is created and no lock is taken. When the
/// file, a folder on its way or its table is missing, the answer is an empty database in
/// memory that holds the table, so readers need no case of their own for it. Untrusted
/// folders or files fail as for open_database; a file that cannot be read fails with
/// `open_error` over SQLite's text.
Result<Db> open_database_readonly(const DatabaseFile& database);

/// True when `db` holds a table named `table`.
Result<bool> has_table(sqlite3* db, std::string_view table);

/// True when `db` holds every one of `tables`.
Result<bool> has_tables(sqlite3* db, std::initializer_list<std::string_view> tables);

/// SQLite's text for the last failure on `db`.
Error sqlite_error(sqlite3* db);

/// Prepares `sql`; the error is SQLite's text.
Result<Stmt> prepare(sqlite3* db, std::string_view sql);

/// `sql` prepared on `db` once and kept until the connection closes; one loan at a time per
/// text. Only the main thread uses databases, so the cache takes no lock.
Result<StmtLoan> cached_statement(sqlite3* db, std::string_view sql);

/// Resets `stmt` and binds `params` as text by position; fails when the count differs from
/// the statement's parameters.
Result<void> bind_texts(sqlite3_stmt* stmt, std::initializer_list<std::string_view> params);

/// The same for a list of values known only at run time.
Result<void> bind_texts(sqlite3_stmt* stmt, const std::vector<std::string>& params);

/// Steps once: true for a row, false when the statement is done.
Result<bool> step(sqlite3_stmt* stmt);

/// Column `index` of the current row as text; NULL, another type or invalid UTF-8 fail.
Result<std::string> column_text(sqlite3_stmt* stmt, int index);

/// The same without a copy: valid until the statement steps again or is reset.
Result<std::string_view> column_view(sqlite3_stmt* stmt, int index);

/// Column `index` of the current row as a signed 32-bit integer.
Result<std::int32_t> column_int32(sqlite3_stmt* stmt, int index);

/// Column `index` of the current row as a signed 64-bit integer.
Result<std::int64_t> column_int64(sqlite3_stmt* stmt, int index);

/// Runs a change statement: prepare, bind, step once; a row produced is a failure.
Result<void> execute(sqlite3* db, std::string_view sql,
                     std::initializer_list<std::string_view> params);

/// Runs a prepared change statement again with new parameters.
Result<void> execute(sqlite3_stmt* stmt, std::initializer_list<std::string_view> params);

/// Runs a statement that takes no parameters and returns no rows (BEGIN, COMMIT, DDL).
Result<void> execute(sqlite3* db, std::string_view sql);

/// What `read()` gives when `db` holds all of `tables`, else the empty value of its result
/// (nullopt, no rows, nothing done): the tables that later versions added are missing from a
/// database an earlier one wrote, and reading them must not fail there.
template <typename Read>
std::invoke_result_t<Read> read_if_present(sqlite3* db,
                                           std::initializer_list<std::string_view> tables,
                                           Read&& read) {
    auto present = has_tables(db, tables);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    return read();
}

/// The first row of the query `sql` with `params` bound, as `map(stmt)` (a Result) reads it;
/// nullopt when the query gives no row.
template <typename Map>
auto find_row(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> params,
              Map&& map)
    -> Result<std::optional<typename std::invoke_result_t<Map, sqlite3_stmt*>::value_type>> {
    auto stmt = prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind_texts(stmt->get(), params); !bound) {
        return std::unexpected(bound.error());
    }
    auto row = step(stmt->get());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto mapped = map(stmt->get());
    if (!mapped) return std::unexpected(mapped.error());
    return std::optional(std::move(*mapped));
}

}  // namespace vesk::store
