#pragma once
// What local.db records about the content each package placed: for every regular file its
// SHA-256, size, permission bits and owner, for every symbolic link its target. A package has
// such facts only when it has a `package_facts_recorded` row; packages an earlier vesk
// installed have none.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vesk::db {

enum class FactKind { file, symlink };

/// One placed path as it was placed.
struct FileFact {
    std::string path = {};  // as seen inside the root
    FactKind kind = FactKind::file;
    std::string sha256 = {};  // files: 64 lowercase hex digits
    std::uint64_t size = 0;
    unsigned mode = 0;  // files: permission bits (07777)
    unsigned uid = 0;
    unsigned gid = 0;
    std::string target = {};  // symlinks
};

/// Creates the fact tables when missing. The error is SQLite's text.
Result<void> create_fact_tables(sqlite3* db);

/// Replaces the recorded facts of `name` with `facts` and marks it as recorded; runs inside
/// the caller's transaction. The error is SQLite's text.
Result<void> store_facts(sqlite3* db, std::string_view name, const std::vector<FileFact>& facts);

/// Deletes the facts of `name` and its mark; runs inside the caller's transaction and does
/// nothing when the tables are missing. The error is SQLite's text.
Result<void> delete_facts(sqlite3* db, std::string_view name);

/// The recorded facts of `name` sorted by path, or nullopt when it has none recorded (also
/// when the tables are missing). The error is SQLite's text.
Result<std::optional<std::vector<FileFact>>> recorded_facts(sqlite3* db, std::string_view name);

}  // namespace vesk::db
