#pragma once
// Finding what provides a request no package of its name satisfies.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "store/cache_db.hpp"
#include "store/relations.hpp"

namespace vesk::add {

/// Where the provider of a request was found, in the order they are tried.
enum class ProvidedBy { Planned, Installed, Repository };

struct Provider {
    ProvidedBy source;
    std::string name;
    std::optional<store::PackageRecord> record;  // a repository's provider
};

/// The relations of the installed packages, read once per run when first needed.
using InstalledRelations = std::optional<std::unordered_map<std::string, store::Relations>>;

/// The provider of `request` ("name" or "name@version", provide_satisfies): the first entry of
/// `planned` that provides it; else the first installed package by name that does; else, in
/// the first repository in configuration order that lists a provider, the first provider
/// name in byte order at its newest version (under `context`'s order) that provides it,
/// printing "INFO: '{request}' is provided by 'a', 'b'; choosing 'a'" when more than one name
/// does. nullopt when nothing provides it. The error is SQLite's text.
Result<std::optional<Provider>> find_provider(const commands::Context& context,
                                              const std::vector<store::PackageRecord>& planned,
                                              InstalledRelations& installed,
                                              std::string_view request);

}  // namespace vesk::add
