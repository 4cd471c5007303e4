#pragma once
// commands/ (vesk::commands): the Context a command runs with and what several commands share;
// one folder per command below it.
// What every command is run with: the two open databases, the system it manages and the
// settings of the run. The entry owns all of it; commands borrow it.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "config/settings.hpp"
#include "system/paths.hpp"
#include "system/stamp.hpp"

namespace vesk::commands {

struct RunRecord;

struct Context {
    sqlite3* local_db = nullptr;
    sqlite3* cache_db = nullptr;
    system::Root root;
    config::Settings settings;
    // Set with SOURCE_DATE_EPOCH: what the run changed, to be given that time at its end.
    system::Touched* touched = nullptr;
    // The run lock's descriptor (-1: running unlocked), which hooks and cp hold with vesk.
    int run_lock = -1;
    // The arguments the run was started with, for its record.
    std::vector<std::string> arguments;
    // The record of this run's changes (see commands/run_record); null: not recorded.
    RunRecord* record = nullptr;
};

}  // namespace vesk::commands
