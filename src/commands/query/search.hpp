#pragma once
// `vesk search`: available packages by name.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vesk::query {

/// True when `name` holds every term, ASCII letters compared without case.
bool matches_terms(std::string_view name, const std::vector<std::string>& lowered_terms);

/// The text with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// Prints "NAME VERSION (REPOSITORY)" for each available name holding every term, with the
/// version and repository a bare-name install picks, by name; " [installed]" or
/// " [installed: V]" follows when a version is installed. False when nothing matches.
Result<bool> search_packages(const std::vector<std::string>& terms, sqlite3* local_db,
                             sqlite3* cache_db);

}  // namespace vesk::query
