#include "main/dispatch.hpp"

#include <cstdlib>

#include "store/cache_db.hpp"
#include "store/local_db.hpp"
#include "system/beneath.hpp"

namespace vesk::main {
namespace {

// Only the commands that transfer refuse a bad transfer variable: a query, or a removal,
// works for any user whatever the environment holds.
bool transfers(const main::CliCommand& command) {
    if (main::is_read_only(command)) return false;
    return std::holds_alternative<main::Add>(command) ||
           std::holds_alternative<main::Update>(command) ||
           std::holds_alternative<main::Upgrade>(command);
}

}  // namespace

Result<commands::Context> prepare_context(const main::Cli& cli) {
    auto root = system::make_root(cli.root);
    if (!root) return std::unexpected(root.error());
    // A bad settings file stops every command: it is the system's own configuration.
    auto settings = config::load_settings(*root, ::getenv, transfers(cli.command));
    if (!settings) return std::unexpected(settings.error());
    commands::Context context;
    context.root = std::move(*root);
    context.settings = std::move(*settings);
    return context;
}
Result<bool> with_read_only_databases(
    commands::Context context,
    const std::function<Result<bool>(const commands::Context&)>& answer) {
    if (auto folders = system::check_root_folders(context.root); !folders) {
        return std::unexpected(folders.error());
    }
    auto local = store::open_local_db_readonly(context.root);
    if (!local) return std::unexpected(local.error());
    auto cache = store::open_cache_db_readonly(context.root);
    if (!cache) return std::unexpected(cache.error());
    context.local_db = local->get();
    context.cache_db = cache->get();
    return answer(context);
}

}  // namespace vesk::main
