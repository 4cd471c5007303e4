// The floor of installing many small packages: one `cp -a --remove-destination DIR/data/. /`
// per folder given, started with posix_spawn one after the other. cp is found once.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    const char* cp = "/usr/bin/cp";
    for (int i = 1; i < argc; ++i) {
        std::string source = std::string(argv[i]) + "/data/.";
        char* args[] = {const_cast<char*>("cp"), const_cast<char*>("-a"),
                        const_cast<char*>("--remove-destination"), source.data(),
                        const_cast<char*>("/"), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, cp, nullptr, nullptr, args, environ) != 0) return 1;
        int status = 0;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "cp failed for %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
