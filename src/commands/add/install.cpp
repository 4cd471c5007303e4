#include "commands/add/install.hpp"

namespace vesk::add {

Result<void> install_packages(const std::vector<std::string>&, bool, sqlite3*, sqlite3*) {
    return fail("ERROR: 'add' is not available yet");
}

}  // namespace vesk::add
