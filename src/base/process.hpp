#pragma once
// Starting external programs without a shell.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk {

/// How a started program ended.
struct ProgramExit {
    bool exited_normally = false;
    int status = 0;  // exit status when exited normally, else the signal number

    bool succeeded() const { return exited_normally && status == 0; }
};

/// Starts argv[0] through the search path with the caller's streams, environment and
/// working folder, in a process group of its own, and waits for it. Standard output is
/// flushed first so the program's output lands after ours. The descriptor `held` (none when
/// -1) stays open in the program, close-on-exec or not. A SIGINT or SIGTERM that vesk gets
/// meanwhile goes on to the program's group; once the program ended, that fails with "ERROR:
/// Interrupted" whatever the exit. Fails with the OS error when it cannot be started.
Result<ProgramExit> run_program(const std::vector<std::string>& argv, int held = -1);

/// The same, starting the program at `path` as found by find_program, without a search.
Result<ProgramExit> run_program_at(const std::string& path, const std::vector<std::string>& argv,
                                   int held = -1);

/// Starts `argv` chrooted into `root` with "/" as its working folder, argv[0] searched along
/// PATH inside the root, with the caller's streams and environment, and waits for it, as
/// run_program does. Fails with "no '{argv[0]}' along {PATH} in {root}" over the OS error
/// when it cannot be started there (no such program in the root, or no right to chroot).
/// `input` (none when -1) becomes the program's standard input.
Result<ProgramExit> run_program_in_root(const std::string& root,
                                        const std::vector<std::string>& argv, int held = -1,
                                        int input = -1);

/// Whether a program run ended by an interruption ("ERROR: Interrupted"): a caller passes
/// that error on as it is.
bool was_interrupted();

/// Where the search path `search_path` (PATH's value; null: the system's default, as for
/// posix_spawnp) finds the executable `name`: the first executable regular file in its
/// folders, an empty folder meaning the current one. A name with a "/" is taken as it is.
/// Fails with ENOENT, or EACCES when a match was found that may not be run.
Result<std::string> find_program(const std::string& name, const char* search_path);

}  // namespace vesk
