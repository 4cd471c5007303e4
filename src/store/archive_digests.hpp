#pragma once
// Reading the archive digests local.db records beside each installed package.

#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace vesk::store {

/// One installed package and the SHA-256 of the archive it was installed from.
struct ArchiveDigest {
    std::string name;
    std::string version;
    std::optional<std::string> sha256;  // nullopt when none was recorded
};

/// Every installed package with its recorded digest, sorted by name in byte order; without
/// the digest table (a database of an earlier vesk) no package has one. The error is
/// SQLite's text.
Result<std::vector<ArchiveDigest>> installed_archive_digests(sqlite3* local_db);

}  // namespace vesk::store
