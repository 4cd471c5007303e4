#include "main/run_query.hpp"

#include "commands/query/files.hpp"
#include "commands/query/info.hpp"
#include "commands/query/list.hpp"
#include "commands/query/owner.hpp"
#include "commands/query/search.hpp"
#include "main/dispatch.hpp"

namespace vesk {
namespace {

Result<bool> dispatch(const cli::CliCommand& command, sqlite3* local_db, sqlite3* cache_db) {
    return std::visit(
        Overloaded{
            [&](const cli::List& list) {
                switch (list.filter) {
                    case cli::ListFilter::Upgradable:
                        return done(query::list_upgradable(local_db, cache_db));
                    case cli::ListFilter::Orphans:
                        return done(query::list_orphans(local_db, cache_db));
                    case cli::ListFilter::All: break;
                }
                return done(query::list_packages(local_db));
            },
            [&](const cli::Info& info) {
                return done(query::show_info(info.packages, local_db, cache_db));
            },
            [&](const cli::Files& files) {
                return done(query::list_files(files.packages, local_db));
            },
            [&](const cli::Owner& owner) {
                return query::show_owners(owner.paths, local_db, cache_db);
            },
            [&](const cli::Search& search) {
                return query::search_packages(search.terms, local_db, cache_db);
            },
            [](const auto&) -> Result<bool> { return fail("ERROR: Not a query command"); },
        },
        command);
}

}  // namespace

bool is_query(const cli::CliCommand& command) {
    return std::holds_alternative<cli::List>(command) ||
           std::holds_alternative<cli::Info>(command) ||
           std::holds_alternative<cli::Files>(command) ||
           std::holds_alternative<cli::Owner>(command) ||
           std::holds_alternative<cli::Search>(command);
}

Result<bool> run_query(const cli::CliCommand& command) {
    return with_read_only_databases(
        [&](sqlite3* local_db, sqlite3* cache_db) { return dispatch(command, local_db, cache_db); });
}

}  // namespace vesk
