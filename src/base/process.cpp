#include "base/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/handles.hpp"

extern char** environ;

namespace vesk {

namespace {

Result<ProgramExit> wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    if (WIFEXITED(status)) return ProgramExit{true, WEXITSTATUS(status)};
    return ProgramExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Starts `argv` from `path`, searched along PATH when `search`, and waits for it.
Result<ProgramExit> spawn_and_wait(const char* path, bool search,
                                   const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    const int rc = search ? posix_spawnp(&pid, path, nullptr, nullptr, args.data(), environ)
                          : posix_spawn(&pid, path, nullptr, nullptr, args.data(), environ);
    if (rc != 0) return std::unexpected(os_error(rc));

    return wait_for(pid);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

}  // namespace

Result<ProgramExit> run_program_in_root(const std::string& root,
                                        const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The child reports why it could not start through a pipe that exec closes, so a program
    // that ran and failed is never taken for one that did not start.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    UniqueFd read_end(report[0]);
    UniqueFd write_end(report[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here: other threads may hold locks.
        int error = 0;
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
            error = errno;
        } else {
            execvp(args[0], args.data());
            error = errno;
        }
        (void)!write(write_end.get(), &error, sizeof error);
        _exit(127);
    }
    write_end.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(read_end.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    auto exit = wait_for(pid);
    if (got == static_cast<ssize_t>(sizeof error)) {
        const char* search = std::getenv("PATH");
        return fail_over(os_error(error), fmt::format("no '{}' along {} in {}", argv.at(0),
                                                      search != nullptr ? search
                                                                        : "the default "
                                                                          "search path",
                                                      root));
    }
    return exit;
}

Result<ProgramExit> run_program(const std::vector<std::string>& argv) {
    return spawn_and_wait(argv.at(0).c_str(), true, argv);
}

Result<ProgramExit> run_program_at(const std::string& path, const std::vector<std::string>& argv) {
    return spawn_and_wait(path.c_str(), false, argv);
}

Result<std::string> find_program(const std::string& name, const char* search_path) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view folders = search_path != nullptr ? search_path : "/bin:/usr/bin";
    int error = ENOENT;
    for (;;) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        std::string candidate = folder.empty() ? name : fmt::format("{}/{}", folder, name);
        if (is_executable_file(candidate)) return candidate;
        if (errno == EACCES) error = EACCES;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return std::unexpected(os_error(error));
}

}  // namespace vesk
