#pragma once
// What every command is run with: the two open databases, the system it manages and the
// settings of the run. The entry owns all of it; commands borrow it.

#include <sqlite3.h>

#include "util/config/settings.hpp"
#include "util/paths.hpp"
#include "util/stamp.hpp"

namespace vesk {

struct Context {
    sqlite3* local_db = nullptr;
    sqlite3* cache_db = nullptr;
    paths::Root root;
    config::Settings settings;
    // Set with SOURCE_DATE_EPOCH: what the run changed, to be given that time at its end.
    stamp::Touched* touched = nullptr;
};

}  // namespace vesk
