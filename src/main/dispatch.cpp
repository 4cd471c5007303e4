#include "main/dispatch.hpp"

#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"
#include "util/network/transfer_settings.hpp"

namespace vesk {

Result<Context> prepare_context(const cli::Cli& cli) {
    auto root = paths::make_root(cli.root);
    if (!root) return std::unexpected(root.error());
    Context context;
    context.root = std::move(*root);
    context.settings.timeout_seconds =
        net::transfer_timeout().value_or(net::kDefaultTimeoutSeconds);
    context.settings.parallel_downloads =
        net::parallel_downloads().value_or(net::kDefaultParallelDownloads);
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
