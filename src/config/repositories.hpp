#pragma once
// The repository list: /etc/vesk/repositories.conf, one "BASE_URL NAME" entry per line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "system/paths.hpp"

namespace vesk::config {

struct RepositoryEntry {
    std::string base_url;
    std::string name;
};

/// The entries of the repository list of `root`, in file order, read anew on each call. Fails
/// with
/// "ERROR: Cannot read {path}" over the OS error (or over "stream did not contain valid
/// UTF-8"), or with "ERROR: No valid repositories" when no entry is left. {path} is the
/// path as the managed system sees it.
Result<std::vector<std::string>> read_repositories(const system::Root& root);

/// The same for a file of the caller's choosing, named `shown` in messages (tests).
Result<std::vector<std::string>> read_repositories_from(const std::string& path,
                                                        std::string_view shown = {});

/// The repository names of the list of `root`; none when it cannot be read (as if no
/// repository were configured).
std::vector<std::string> configured_names(const system::Root& root);

/// The entries of an already read text; empty when it holds none.
std::vector<std::string> parse_repositories(std::string_view text);

/// Splits an entry at its first space; nullopt when it has none (no repository name).
std::optional<RepositoryEntry> split_entry(std::string_view entry);

/// The names of the entries that have one, in order.
std::vector<std::string> repository_names(const std::vector<std::string>& entries);

}  // namespace vesk::config
