#pragma once
// The databases' move out of /tmp: vesk 1.1.0 kept them below /tmp/var, which a reboot or a
// cleaner may empty; they now live below /var. A database found only at its old place is
// moved by the first writing command and read there by queries until then.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "system/paths.hpp"

namespace vesk::system {

/// The file a query reads for the database `file` (one of kLocalDb, kCacheDb) under `root`:
/// its old place when only that holds one and it is trusted (see move_old_database), else the
/// new place.
std::string database_to_read(const Root& root, std::string_view file);

/// Moves the database `file` (one of kLocalDb, kCacheDb) from its old place to the new one
/// with its -journal and -wal files, when the new place has none, and prints "WARN: Moved
/// {old} to {new}" (as seen inside the root) on standard output. An old database that is not
/// owned by root or the running user, or writable by others, is left alone with "WARN: {old}
/// left where it is: {why}" on standard error. Fails with "ERROR: Unable to move {old} to
/// {new}" over the OS error.
Result<void> move_old_database(const Root& root, std::string_view file);

}  // namespace vesk::system
