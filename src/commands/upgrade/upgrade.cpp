#include "commands/upgrade/upgrade.hpp"

namespace vesk::upgrade {

Result<void> upgrade_packages(sqlite3*, sqlite3*) {
    return fail("ERROR: 'upgrade' is not available yet");
}

}  // namespace vesk::upgrade
