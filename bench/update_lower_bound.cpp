// Lower bound for `vesk update` on one index: a DOM parse of the index file by nlohmann-json,
// then every version stored as one row of the same table, in one transaction, through the
// SQLite C API with the same statement vesk runs.
//
// Usage: update_lower_bound INDEX.json DATABASE REPOSITORY
// Prints "parse_seconds S", "insert_seconds S" and "rows N".

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Accepts SQLITE_DONE beside SQLITE_OK because a finished insert reports SQLITE_DONE from
// sqlite3_step. On anything else it prints the connection's own error text after `what` and ends
// the process, so callers carry on without looking at a result.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so `text` must stay
// alive and unchanged until the statement has been stepped. Passing a temporary here would leave
// the statement reading freed memory.
void bind(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INDEX.json DATABASE REPOSITORY\n", argv[0]);
        return 2;
    }
    // The parse time includes reading the file into memory as well as building the DOM.
    const auto parse_start = Clock::now();
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json index = nlohmann::formats::parse(text.str());
    const double parse_seconds = seconds_since(parse_start);

    // The insert time runs from opening the database to closing it, so table creation and the
    // commit count too.
    const auto insert_start = Clock::now();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
          "open");
    exec(db,
         "CREATE TABLE IF NOT EXISTS repo_cache (name TEXT NOT NULL, version TEXT NOT NULL, "
         "hash TEXT NOT NULL, url TEXT NOT NULL, repository TEXT NOT NULL, depends TEXT NOT NULL "
         "DEFAULT '', PRIMARY KEY (name, version, repository))");
    // One transaction around all inserts; without it each row would be committed on its own, and
    // those commits would dominate the measured time.
    exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT OR REPLACE INTO repo_cache (name, version, hash, url, "
                             "repository, depends) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             -1, &insert, nullptr),
          db, "prepare");
    const std::string repository = argv[3];
    // Stands in for a field an entry lacks. It is a named object because `field` returns
    // references, which must outlive the call.
    const nlohmann::json no_depends = nlohmann::formats::array();
    std::size_t rows = 0;
    std::string depends;
    for (const auto& [name, versions] : index.items()) {
        for (const auto& entry : versions) {
            const bool positional = entry.is_array();
            // Reads either entry shape: an array by position (version, hash, url, depends) or an
            // object by key. A three-element array asked for position 3 gives the empty array, so
            // its depends text stays empty. A missing version, hash or url gives that array too,
            // and get_ref then throws because it is not a string.
            const auto field = [&](std::size_t position, const char* key) -> const nlohmann::json& {
                if (positional) return position < entry.size() ? entry[position] : no_depends;
                auto found = entry.find(key);
                return found != entry.end() ? *found : no_depends;
            };
            // Joins the names with commas, so ["a", "b"] is stored as "a,b". The buffer is reused,
            // which is fine for the pointer bound to it because the previous row has already been
            // stepped and reset.
            depends.clear();
            for (const auto& dependency : field(3, "depends")) {
                if (!depends.empty()) depends += ',';
                depends += dependency.get_ref<const std::string&>();
            }
            bind(insert, 1, name);
            bind(insert, 2, field(0, "version").get_ref<const std::string&>());
            bind(insert, 3, field(1, "hash").get_ref<const std::string&>());
            bind(insert, 4, field(2, "url").get_ref<const std::string&>());
            bind(insert, 5, repository);
            bind(insert, 6, depends);
            check(sqlite3_step(insert), db, "insert");
            // A stepped statement has to be reset before new values can be bound to it.
            sqlite3_reset(insert);
            // Counts inserts, not distinct rows: a version listed twice under one name replaces
            // its earlier row yet adds two here.
            ++rows;
        }
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    sqlite3_close(db);
    const double insert_seconds = seconds_since(insert_start);

    std::printf("parse_seconds %.6f\ninsert_seconds %.6f\nrows %zu\n", parse_seconds,
                insert_seconds, rows);
    return 0;
}
