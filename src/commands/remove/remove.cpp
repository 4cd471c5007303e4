#include "commands/remove/remove.hpp"

namespace vesk::remove {

Result<void> remove_packages(const std::vector<std::string>&, sqlite3*) {
    return fail("ERROR: 'remove' is not available yet");
}

}  // namespace vesk::remove
