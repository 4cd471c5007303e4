#include "system/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace vesk::system {
namespace {

pid_t read_holder(int fd) {
    char buffer[32] = {};
    const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return 0;
    pid_t pid = 0;
    std::from_chars(buffer, buffer + n, pid);
    return pid;
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name in parentheses may hold spaces; the fields after it do not.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

bool is_ancestor(pid_t candidate) {
    if (candidate <= 1) return false;
    for (pid_t pid = getppid(); pid > 1; pid = parent_of(pid)) {
        if (pid == candidate) return true;
    }
    return false;
}

Result<void> record_holder(int fd) {
    const std::string text = fmt::format("{}\n", getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

}  // namespace

Result<UniqueFd> acquire_run_lock(const std::string& path) {
    // Readable by root alone: a lock is held through any open descriptor, a read-only one too.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) return UniqueFd{};
        return std::unexpected(os_error(errno));
    }
    if (fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(errno));
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
        const pid_t holder = read_holder(fd.get());
        // The holder waits for its hook, and the hook for us: waiting would never end.
        if (is_ancestor(holder)) return UniqueFd{};
        if (isatty(STDERR_FILENO)) {
            std::fflush(stdout);
            fmt::print(stderr, "Waiting for another vesk process ({}) to finish...\n", holder);
        }
        while (flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(os_error(errno));
        }
    }
    if (auto recorded = record_holder(fd.get()); !recorded)
        return std::unexpected(recorded.error());
    return fd;
}

}  // namespace vesk::system
