#include "main/dispatch.hpp"

#include <cstdlib>

#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"

namespace vesk {
namespace {

// Only the commands that transfer refuse a bad transfer variable: a query, or a removal,
// works for any user whatever the environment holds.
bool transfers(const cli::CliCommand& command) {
    if (cli::is_read_only(command)) return false;
    return std::holds_alternative<cli::Add>(command) ||
           std::holds_alternative<cli::Update>(command) ||
           std::holds_alternative<cli::Upgrade>(command);
}

}  // namespace

Result<Context> prepare_context(const cli::Cli& cli) {
    auto root = paths::make_root(cli.root);
    if (!root) return std::unexpected(root.error());
    // A bad settings file stops every command: it is the system's own configuration.
    auto settings = config::load_settings(*root, ::getenv, transfers(cli.command));
    if (!settings) return std::unexpected(settings.error());
    Context context;
    context.root = std::move(*root);
    context.settings = std::move(*settings);
    return context;
}
Result<bool> with_read_only_databases(Context context,
                                      const std::function<Result<bool>(const Context&)>& answer) {
    auto local = db::open_local_db_readonly(context.root);
    if (!local) return std::unexpected(local.error());
    auto cache = db::open_cache_db_readonly(context.root);
    if (!cache) return std::unexpected(cache.error());
    context.local_db = local->get();
    context.cache_db = cache->get();
    return answer(context);
}

}  // namespace vesk
