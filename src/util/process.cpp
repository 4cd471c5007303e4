/*
 * Runs one program to its end and reports how it ended; argv must hold at least the program's
 * name.
 */
#include "util/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace vesk {

Result<ProgramExit> run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // The argument array has to end with a null pointer.
    args.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(os_error(rc));

    int status = 0;
    // A signal may interrupt the wait, which then simply starts again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    if (WIFEXITED(status)) return ProgramExit{true, WEXITSTATUS(status)};
    return ProgramExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace vesk
