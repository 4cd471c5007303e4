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

#include "base/error.hpp"
#include "system/placed_files.hpp"

namespace vesk::store {

/// Creates the fact tables when missing. The error is SQLite's text.
Result<void> create_placed_file_tables(sqlite3* db);

/// Replaces the recorded facts of `name` with `facts` and marks it as recorded; runs inside
/// the caller's transaction. The error is SQLite's text.
Result<void> store_placed_files(sqlite3* db, std::string_view name,
                                const std::vector<system::PlacedFile>& facts);

/// Deletes the facts of `name` and its mark; runs inside the caller's transaction and does
/// nothing when the tables are missing. The error is SQLite's text.
Result<void> delete_placed_files(sqlite3* db, std::string_view name);

/// The recorded facts of `name` sorted by path, or nullopt when it has none recorded (also
/// when the tables are missing). The error is SQLite's text.
Result<std::optional<std::vector<system::PlacedFile>>> recorded_placed_files(sqlite3* db,
                                                                             std::string_view name);

/// The recorded regular files of `name` that lie under one of `prefixes` (whole components, as
/// system::is_protected matches them), sorted by path; nullopt when it has none recorded. Only
/// those rows are read. The error is SQLite's text.
Result<std::optional<std::vector<system::PlacedFile>>> recorded_files_under(
    sqlite3* db, std::string_view name, const std::vector<std::string>& prefixes);

}  // namespace vesk::store
