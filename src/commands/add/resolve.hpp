#pragma once
// Turning package requests into the install list, dependencies first.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/add/providers.hpp"
#include "commands/context.hpp"
#include "store/cache_db.hpp"

namespace vesk::add {

/// A request "name" or "name@version", split at the first "@".
struct PackageRequest {
    std::string name;
    std::optional<std::string> version;
};

PackageRequest split_request(std::string_view request);

/// The packages of a lock file: every request and dependency resolves to its record here.
struct LockedSet {
    std::unordered_map<std::string, store::PackageRecord> records;  // by name
    std::unordered_set<std::string> kept;  // installed at the locked version and digest
};

/// The package of the lock that provides `request` (the first by name), for a dependency no
/// package of the lock is named as; null when none does.
const store::PackageRecord* locked_provider(const LockedSet& set, std::string_view request);

/// What one run of resolution shares across its requests.
struct Resolution {
    std::unordered_set<std::string> visited;
    std::vector<store::PackageRecord> install_list;
    const LockedSet* locked = nullptr;  // set when installing a lock file
    // The entries that come from archives on disk, by name: their unpacked working folders.
    std::unordered_map<std::string, std::string> local_folders;
    InstalledRelations installed_relations;  // read when a request first needs a provider
    // The request names a planned provider stands in for, with the provider's name.
    std::unordered_map<std::string, std::string> providers;
};

/// Resolves one request and, before it, its dependencies, appending to the install list in
/// post-order. Prints the "already installed" and "already satified" lines, and a warning
/// for each dependency cycle, whose packages are listed in the order resolution finishes
/// them. With a locked set, every name resolves to its locked record, and a kept one prints
/// "already satified" and is left as it is. A name no repository lists and none installed has
/// is satisfied by its provider (find_provider): one planned already, one installed ("already
/// satified" with the requested name) or a repository's, resolved in its place. Fails with the
/// not-found pair of messages.
Result<void> resolve_package(const commands::Context& context, std::string_view request,
                             Resolution& resolution, bool requested, bool force);

/// Resolves the package of an archive on disk, whose `record` its metadata gives, as a
/// requested package: its dependencies from the repositories first, then itself.
Result<void> resolve_record(const commands::Context& context, store::PackageRecord record,
                            Resolution& resolution, bool force);

}  // namespace vesk::add
