/*
 * Finds each path's other owner in two batch lookups, the second only for paths still without one
 * whose real spelling differs.
 */
#include "commands/shared_paths.hpp"

#include "store/ownership.hpp"
#include "system/beneath.hpp"

namespace vesk::commands {

Result<std::vector<std::optional<std::string>>> other_owners_anywhere(
    const commands::Context& context, const std::vector<std::string>& paths,
    std::string_view name) {
    auto owners = store::other_owners(context.local_db, paths, name);
    if (!owners) return std::unexpected(owners.error());
    auto real = system::real_paths(context.root, paths);
    if (!real) return std::unexpected(real.error());
    // Only the paths spelled through a link are looked up again.
    std::vector<std::size_t> respelled;
    std::vector<std::string> spellings;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // An owner found under the written spelling wins, so that path is not looked up again.
        if (!(*owners)[i] && (*real)[i] != paths[i]) {
            respelled.push_back(i);
            spellings.push_back((*real)[i]);
        }
    }
    if (respelled.empty()) return owners;
    auto more = store::other_owners(context.local_db, spellings, name);
    if (!more) return std::unexpected(more.error());
    // Answers come in the order of the spellings: if only paths[4] was respelled, (*more)[0] goes
    // to (*owners)[4].
    for (std::size_t j = 0; j < respelled.size(); ++j) (*owners)[respelled[j]] = (*more)[j];
    return owners;
}

}  // namespace vesk::commands
