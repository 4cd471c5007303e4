/*
 * Answers the query commands: run_query turns a parsed command line into one call of a query
 * function and returns that call's result. A completion script is printed at once, while the other
 * commands first get a prepared context and then read-only databases, and only then reach
 * dispatch, which picks the function by the variant's type. A result of true or false comes from a
 * query that ran, and an error passes up unprinted by this code.
 */
#include "main/run_query.hpp"

#include <cstdio>
#include <string>

#include "commands/query/check.hpp"
#include "commands/query/files.hpp"
#include "commands/query/history.hpp"
#include "commands/query/info.hpp"
#include "commands/query/list.hpp"
#include "commands/query/lock.hpp"
#include "commands/query/owner.hpp"
#include "commands/query/search.hpp"
#include "commands/query/tree.hpp"
#include "commands/query/why.hpp"
#include "main/completion.hpp"
#include "main/dispatch.hpp"

namespace vesk::main {
namespace {

query::ListKind list_kind(main::ListFilter filter) {
    switch (filter) {
        case main::ListFilter::Upgradable:
            return query::ListKind::upgradable;
        case main::ListFilter::Orphans:
            return query::ListKind::orphans;
        // Leaves the switch for the shared return, so a value outside the enumerators also lists
        // everything.
        case main::ListFilter::All:
            break;
    }
    return query::ListKind::all;
}

// Handlers returned without done() give their own Result<bool>, so a false from owner, search or
// check reaches the caller. The generic lambda at the end accepts every type without a handler of
// its own, so forgetting one still compiles and fails only at run time.
Result<bool> dispatch(const main::CliCommand& command, const commands::Context& context) {
    return std::visit(
        Overloaded{
            [&](const main::List& list) {
                // Tested before the filter because one JSON printer covers all three filters,
                // while the text output has a function for each.
                if (list.json) return done(query::print_list_json(context, list_kind(list.filter)));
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
            [&](const main::Info& info) { return done(query::show_info(info.packages, context, info.json)); },
            [&](const main::Files& files) {
                return done(query::list_files(files.packages, context, files.json));
            },
            [&](const main::Owner& owner) { return query::show_owners(owner.paths, context, owner.json); },
            [&](const main::Search& search) {
                return query::search_packages(search.terms, context, search.json);
            },
            [&](const main::Lock& lock) { return done(query::print_lock(context, lock.json)); },
            [&](const main::Check& check) {
                return query::check_packages(check.packages, check.quiet, check.json, context);
            },
            [&](const main::Why& why) { return done(query::show_why(why.name, why.json, context)); },
            [&](const main::History& history) {
                return done(query::show_history(history.id, history.json, context));
            },
            [&](const main::Tree& tree) {
                // The braces fill the options by position, so reverse, depth and dot must keep
                // this order.
                return done(query::show_tree(tree.name, {tree.reverse, tree.depth, tree.dot},
                                             context));
            },
            [](const auto&) -> Result<bool> { return fail("ERROR: Not a query command"); },
        },
        command);
}

}  // namespace

// Must agree with dispatch, apart from Completion, which is true here but has no handler there
// because run_query answers it first.
bool is_query(const main::CliCommand& command) {
    return std::holds_alternative<main::List>(command) ||
           std::holds_alternative<main::Info>(command) ||
           std::holds_alternative<main::Files>(command) ||
           std::holds_alternative<main::Owner>(command) ||
           std::holds_alternative<main::Search>(command) ||
           std::holds_alternative<main::Lock>(command) ||
           std::holds_alternative<main::Check>(command) ||
           std::holds_alternative<main::Why>(command) ||
           std::holds_alternative<main::Tree>(command) ||
           std::holds_alternative<main::History>(command) ||
           std::holds_alternative<main::Completion>(command);
}

Result<bool> run_query(const main::Cli& cli) {
    // Written from the grammar alone: no root, settings, lock or database.
    if (const auto* completion = std::get_if<main::Completion>(&cli.command)) {
        const std::string script = completion_script(completion->shell);
        std::fwrite(script.data(), 1, script.size(), stdout);
        return true;
    }
    auto context = prepare_context(cli);
    if (!context) return std::unexpected(context.error());
    // The context is moved away here, so the lambda must use `ready` and not `context`.
    return with_read_only_databases(std::move(*context), [&](const commands::Context& ready) {
        return dispatch(cli.command, ready);
    });
}

}  // namespace vesk::main
