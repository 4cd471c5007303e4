#include "main/dispatch.hpp"

#include "util/db/cache_db.hpp"
#include "util/db/local_db.hpp"

namespace vesk {

Result<bool> with_read_only_databases(
    const std::function<Result<bool>(sqlite3*, sqlite3*)>& answer) {
    auto local = db::open_local_db_readonly();
    if (!local) return std::unexpected(local.error());
    auto cache = db::open_cache_db_readonly();
    if (!cache) return std::unexpected(cache.error());
    return answer(local->get(), cache->get());
}

}  // namespace vesk
