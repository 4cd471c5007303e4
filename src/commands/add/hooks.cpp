#include "commands/add/hooks.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "commands/add/metadata.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace vesk::add {

bool hook_enabled(const std::string& extraction_folder, bool pre, bool post) {
    const auto metadata = read_package_metadata(extraction_folder);
    if (!metadata) return false;
    const bool pre_on = metadata->pre_install.value_or(false);
    const bool post_on = metadata->post_install.value_or(false);
    if (pre) return pre_on || (post && post_on);
    return post && post_on;
}

Result<void> run_hook(const std::string& extraction_folder, Hook hook) {
    const bool pre = hook == Hook::PreInstall;
    const std::string script = pre ? fmt::format("{}/hooks/pre_install.sh", extraction_folder)
                                   : fmt::format("{}/hooks/post_install.sh", extraction_folder);
    if (!fs::exists(script)) return {};
    std::fputs(pre ? "Executing pre-installation script...\n"
                   : "Executing post-installation script...\n",
               stdout);
    auto exit = run_program({"sh", script});
    if (!exit) return fail_over(exit.error(), "ERROR: Unable to execute hook. Are you root ?");
    if (!exit->succeeded()) {
        return fail(pre ? "ERROR: Failed to execute pre-installation hook"
                        : "ERROR: Failed to execute post-installation hook");
    }
    return {};
}

}  // namespace vesk::add
