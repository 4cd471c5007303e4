#include "commands/add/hooks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/handles.hpp"
#include "base/process.hpp"
#include "commands/add/metadata.hpp"

namespace vesk::add {
namespace {

// A private copy of `script` under the root's /tmp, which the chrooted shell can reach;
// removed when it goes out of scope.
struct ScriptCopy {
    std::string host_path;
    std::string inside_path;
    ScriptCopy() = default;
    ScriptCopy(const ScriptCopy&) = delete;
    ScriptCopy& operator=(const ScriptCopy&) = delete;
    ~ScriptCopy() {
        if (!host_path.empty()) unlink(host_path.c_str());
    }
};

Result<void> copy_script(const std::string& script, const system::Root& root, ScriptCopy& copy) {
    const std::string tmp = root.at("/tmp");
    struct stat st;
    // The root's /tmp must be a real folder: a link there could lead the copy out of the root.
    if (lstat(tmp.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    auto text = read_file(script);
    if (!text) return std::unexpected(text.error());
    std::string pattern = tmp + "/vesk-hook-XXXXXX";
    UniqueFd fd(mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    copy.host_path = pattern;
    copy.inside_path = pattern.substr(root.dir.size());
    std::string_view rest = *text;
    while (!rest.empty()) {
        const ssize_t n = write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Runs the script with `sh`: on the running system directly, in another root chrooted into
// it with the shell found there.
Result<ProgramExit> run_script(const std::string& script, const system::Root& root, int run_lock) {
    if (root.is_host()) return run_program({"sh", script}, run_lock);
    ScriptCopy copy;
    if (auto copied = copy_script(script, root, copy); !copied) {
        return std::unexpected(copied.error());
    }
    return run_program_in_root(root.dir, {"sh", copy.inside_path}, run_lock);
}

}  // namespace

bool hook_enabled(const std::string& extraction_folder, bool pre, bool post) {
    const auto metadata = read_package_metadata(extraction_folder);
    if (!metadata) return false;
    const bool pre_on = metadata->pre_install.value_or(false);
    const bool post_on = metadata->post_install.value_or(false);
    if (pre) return pre_on || (post && post_on);
    return post && post_on;
}

Result<void> run_hook(const std::string& extraction_folder, Hook hook, const system::Root& root,
                      int run_lock) {
    const bool pre = hook == Hook::PreInstall;
    const std::string script = pre ? fmt::format("{}/hooks/pre_install.sh", extraction_folder)
                                   : fmt::format("{}/hooks/post_install.sh", extraction_folder);
    if (!exists(script)) return {};
    std::fputs(
        pre ? "Executing pre-installation script...\n" : "Executing post-installation script...\n",
        stdout);
    // The hook holds the run lock with vesk, and keeps it if vesk is killed meanwhile.
    auto exit = run_script(script, root, run_lock);
    if (!exit && was_interrupted()) return std::unexpected(exit.error());
    if (!exit) return fail_over(exit.error(), "ERROR: Unable to execute hook. Are you root ?");
    if (!exit->succeeded()) {
        return fail(pre ? "ERROR: Failed to execute pre-installation hook"
                        : "ERROR: Failed to execute post-installation hook");
    }
    return {};
}

}  // namespace vesk::add
