#include "commands/update/update.hpp"

namespace vesk::update {

Result<void> update_repositories(sqlite3*, sqlite3*) {
    return fail("ERROR: 'update' is not available yet");
}

}  // namespace vesk::update
