// Times one whole process the way a shell script would start it: posix_spawn of the program
// (found along PATH), its standard output into OUTPUT, then waitpid. Prints the wall seconds
// from just before the spawn to just after the wait, and exits with the program's status.
//   spawn-timed OUTPUT PROGRAM [ARGS...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) return 2;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return 2;
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    std::printf("%.6f\n", seconds.count());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
