#pragma once
// Starting external programs without a shell.

#include <string>
#include <vector>

#include "util/error.hpp"

namespace vesk {

/// How a started program ended.
struct ProgramExit {
    bool exited_normally = false;
    int status = 0;  // exit status when exited normally, else the signal number

    bool succeeded() const { return exited_normally && status == 0; }
};

/// Starts argv[0] through the search path with the caller's streams, environment and
/// working folder, and waits for it. Standard output is flushed first so the program's
/// output lands after ours. Fails with the OS error when it cannot be started.
Result<ProgramExit> run_program(const std::vector<std::string>& argv);

}  // namespace vesk
