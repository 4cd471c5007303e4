#include "base/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/handles.hpp"

extern char** environ;

namespace vesk {

namespace {

// The group of the program running now (0: none), and the signal that asked vesk to stop.
// Atomics: the handler may run on any thread, and either it or `start` forwards the signal.
std::atomic<pid_t> running_group{0};
std::atomic<int> caught_signal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void forward_signal(int signal) {
    caught_signal.store(signal);
    const pid_t group = running_group.load();
    if (group > 0) kill(-group, signal);
}

// While a program runs, SIGINT and SIGTERM go on to its process group instead of ending vesk
// at once: vesk waits for it, so that nothing it started is left running.
class Forwarding {
public:
    Forwarding() {
        struct sigaction action {};
        action.sa_handler = forward_signal;
        // Restarted: helper threads' reads and transfers are not to fail meanwhile.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
        // A signal ignored since start-up (a background job) stays ignored.
        if (old_int_.sa_handler == SIG_IGN) sigaction(SIGINT, &old_int_, nullptr);
        if (old_term_.sa_handler == SIG_IGN) sigaction(SIGTERM, &old_term_, nullptr);
    }
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;
    ~Forwarding() {
        running_group.store(0);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    void started(pid_t group) {
        running_group.store(group);
        if (const int signal = caught_signal.load(); signal != 0) kill(-group, signal);
    }

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

Result<ProgramExit> wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    if (caught_signal.load() != 0) return fail("ERROR: Interrupted");
    if (WIFEXITED(status)) return ProgramExit{true, WEXITSTATUS(status)};
    return ProgramExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Releases posix_spawn's attribute and file-action records.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Starts `argv` from `path`, searched along PATH when `search`, and waits for it.
Result<ProgramExit> spawn_and_wait(const char* path, bool search,
                                   const std::vector<std::string>& argv, int held) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
    // A descriptor duplicated onto itself loses close-on-exec in the program only.
    if (held >= 0) posix_spawn_file_actions_adddup2(&setup.actions, held, held);

    std::fflush(stdout);
    std::fflush(stderr);
    Forwarding forwarding;
    if (caught_signal.load() != 0) return fail("ERROR: Interrupted");
    pid_t pid = 0;
    const int rc =
        search ? posix_spawnp(&pid, path, &setup.actions, &setup.attributes, args.data(), environ)
               : posix_spawn(&pid, path, &setup.actions, &setup.attributes, args.data(), environ);
    if (rc != 0) return std::unexpected(os_error(rc));
    forwarding.started(pid);
    return wait_for(pid);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

}  // namespace

Result<ProgramExit> run_program_in_root(const std::string& root,
                                        const std::vector<std::string>& argv, int held,
                                        int input) {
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
    Forwarding forwarding;
    if (caught_signal.load() != 0) return fail("ERROR: Interrupted");
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here: other threads may hold locks.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        setpgid(0, 0);
        int error = 0;
        if (held >= 0 && fcntl(held, F_SETFD, 0) != 0) {
            error = errno;
        } else if (input >= 0 && dup2(input, STDIN_FILENO) < 0) {
            error = errno;
        } else if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
            error = errno;
        } else {
            execvp(args[0], args.data());
            error = errno;
        }
        (void)!write(write_end.get(), &error, sizeof error);
        _exit(127);
    }
    // Set from both sides, so that the group exists whichever runs first.
    setpgid(pid, pid);
    forwarding.started(pid);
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

Result<ProgramExit> run_program(const std::vector<std::string>& argv, int held) {
    return spawn_and_wait(argv.at(0).c_str(), true, argv, held);
}

Result<ProgramExit> run_program_at(const std::string& path, const std::vector<std::string>& argv,
                                   int held) {
    return spawn_and_wait(path.c_str(), false, argv, held);
}

bool was_interrupted() { return caught_signal.load() != 0; }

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
