#include "main/run_query.hpp"

#include "commands/query/check.hpp"
#include "commands/query/files.hpp"
#include "commands/query/info.hpp"
#include "commands/query/list.hpp"
#include "commands/query/lock.hpp"
#include "commands/query/owner.hpp"
#include "commands/query/search.hpp"
#include "main/dispatch.hpp"

namespace vesk {
namespace {

Result<bool> dispatch(const cli::CliCommand& command, const Context& context) {
    return std::visit(
        Overloaded{
            [&](const cli::List& list) {
                switch (list.filter) {
                    case cli::ListFilter::Upgradable:
                        return done(query::list_upgradable(context));
                    case cli::ListFilter::Orphans:
                        return done(query::list_orphans(context));
                    case cli::ListFilter::All: break;
                }
                return done(query::list_packages(context));
            },
            [&](const cli::Info& info) {
                return done(query::show_info(info.packages, context));
            },
            [&](const cli::Files& files) {
                return done(query::list_files(files.packages, context));
            },
            [&](const cli::Owner& owner) {
                return query::show_owners(owner.paths, context);
            },
            [&](const cli::Search& search) {
                return query::search_packages(search.terms, context);
            },
            [&](const cli::Lock&) { return done(query::print_lock(context)); },
            [&](const cli::Check& check) {
                return query::check_packages(check.packages, check.quiet, context);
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
           std::holds_alternative<cli::Search>(command) ||
           std::holds_alternative<cli::Lock>(command) ||
           std::holds_alternative<cli::Check>(command);
}

Result<bool> run_query(const cli::Cli& cli) {
    auto context = prepare_context(cli);
    if (!context) return std::unexpected(context.error());
    return with_read_only_databases(std::move(*context), [&](const Context& ready) {
        return dispatch(cli.command, ready);
    });
}

}  // namespace vesk
