#pragma once
// `vesk search`: available packages by name.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"

namespace vesk::query {

/// Prints "NAME VERSION (REPOSITORY)" for each available name holding every term, with the
/// version and repository a bare-name install picks, by name; " [installed]" or
/// " [installed: V]" follows when a version is installed. False when nothing matches. With
/// `json`, prints `{"schema":1,"results":[{"name","version","repository","installed"}]}`
/// instead, the empty array when nothing matches.
Result<bool> search_packages(const std::vector<std::string>& terms,
                             const commands::Context& context, bool json);

}  // namespace vesk::query
