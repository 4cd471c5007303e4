#pragma once
// What configures a run besides the command line: one record, made once by the entry and
// handed to what needs it.

#include <string>
#include <vector>

namespace vesk::config {

struct Settings {
    unsigned timeout_seconds = 30;    // a transfer may go this long without a byte; 0: no limit
    unsigned parallel_downloads = 5;  // archives fetched at once, 1 to 20
    std::vector<std::string> hold_packages;               // left at their version by upgrade
    std::vector<std::string> protected_paths = {"/etc"};  // prefixes of configuration files
    std::string log = "/var/log/vesk.log";                // history log inside the root; empty: off
};

}  // namespace vesk::config
