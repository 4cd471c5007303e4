#include "main/run_query.hpp"

#include "commands/query/check.hpp"
#include "commands/query/files.hpp"
#include "commands/query/info.hpp"
#include "commands/query/list.hpp"
#include "commands/query/lock.hpp"
#include "commands/query/owner.hpp"
#include "commands/query/search.hpp"
#include "main/dispatch.hpp"

namespace vesk::main {
namespace {

Result<bool> dispatch(const main::CliCommand& command, const commands::Context& context) {
    return std::visit(
        Overloaded{
            [&](const main::List& list) {
                switch (list.filter) {
                    case main::ListFilter::Upgradable:
                        return done(query::list_upgradable(context));
                    case main::ListFilter::Orphans:
                        return done(query::list_orphans(context));
                    case main::ListFilter::All:
                        break;
                }
                return done(query::list_packages(context));
            },
            [&](const main::Info& info) { return done(query::show_info(info.packages, context)); },
            [&](const main::Files& files) {
                return done(query::list_files(files.packages, context));
            },
            [&](const main::Owner& owner) { return query::show_owners(owner.paths, context); },
            [&](const main::Search& search) {
                return query::search_packages(search.terms, context);
            },
            [&](const main::Lock&) { return done(query::print_lock(context)); },
            [&](const main::Check& check) {
                return query::check_packages(check.packages, check.quiet, context);
            },
            [](const auto&) -> Result<bool> { return fail("ERROR: Not a query command"); },
        },
        command);
}

}  // namespace

bool is_query(const main::CliCommand& command) {
    return std::holds_alternative<main::List>(command) ||
           std::holds_alternative<main::Info>(command) ||
           std::holds_alternative<main::Files>(command) ||
           std::holds_alternative<main::Owner>(command) ||
           std::holds_alternative<main::Search>(command) ||
           std::holds_alternative<main::Lock>(command) ||
           std::holds_alternative<main::Check>(command);
}

Result<bool> run_query(const main::Cli& cli) {
    auto context = prepare_context(cli);
    if (!context) return std::unexpected(context.error());
    return with_read_only_databases(std::move(*context), [&](const commands::Context& ready) {
        return dispatch(cli.command, ready);
    });
}

}  // namespace vesk::main
