#pragma once
// What both programs' command dispatchers share.

#include <sqlite3.h>

#include <functional>

#include "util/error.hpp"

namespace vesk {

/// A visitor made of lambdas, one per command type.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

/// Lets a command that ends in success or an error stand where a status is expected.
inline Result<bool> done(Result<void> result) {
    if (!result) return std::unexpected(result.error());
    return true;
}

/// Opens both databases read only (a missing one counts as empty; nothing is created and no
/// lock is taken, so this works for any user who can read them, also while another vesk holds
/// the lock) and runs `answer` on them: the local database, then the cache.
Result<bool> with_read_only_databases(const std::function<Result<bool>(sqlite3*, sqlite3*)>& answer);

}  // namespace vesk
