/*
 * Swaps the running process for vesk-core, locating it from the path that /proc/self/exe resolves
 * to.
 */
#include "main/handoff.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#ifndef VESK_CORE_FROM_BINDIR
#define VESK_CORE_FROM_BINDIR "../libexec/vesk/vesk-core"
#endif

namespace vesk::main {
namespace {

Result<std::string> own_path() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0) {
        return fail_over(os_error(errno), "ERROR: Unable to find vesk-core: /proc/self/exe");
    }
    // readlink writes no terminating null, so the returned length sets the string's end.
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string core_program_for(const std::string& self) {
    // Keeps the slash: /usr/bin/vesk gives /usr/bin/. Without one, npos + 1 wraps to 0 and the
    // folder is empty.
    const std::string folder = self.substr(0, self.rfind('/') + 1);
    const std::string beside = folder + "vesk-core";
    if (access(beside.c_str(), X_OK) == 0) return beside;
    return folder + VESK_CORE_FROM_BINDIR;
}

Result<bool> hand_over(char** argv) {
    auto self = own_path();
    if (!self) return std::unexpected(self.error());
    const std::string core = core_program_for(*self);
    // argv goes on unchanged, so argv[0] still holds the name vesk was called by.
    execv(core.c_str(), argv);
    return fail_over(os_error(errno), fmt::format("ERROR: Unable to run {}", core));
}

}  // namespace vesk::main
