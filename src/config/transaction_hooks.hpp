#pragma once
// Transaction hook files: `*.hook` under /usr/share/vesk/hooks (shipped by packages) and
// /etc/vesk/hooks (the administrator's, which take the place of those of the same name), each
// naming what a run must have changed for a program to run once before or after it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "system/paths.hpp"

namespace vesk::config {

inline constexpr std::string_view kPackageHookFolder = "/usr/share/vesk/hooks";
inline constexpr std::string_view kAdminHookFolder = "/etc/vesk/hooks";

enum class HookOperation { install, upgrade, remove };
enum class HookTargetType { path, package };
enum class HookWhen { pre_transaction, post_transaction };

struct HookTrigger {
    std::vector<HookOperation> operations;
    HookTargetType type = HookTargetType::package;
    std::vector<std::string> targets;  // fnmatch patterns; a leading "!" excludes
};

struct TransactionHook {
    std::string name;  // the file name without ".hook"
    std::vector<HookTrigger> triggers;
    std::string description;
    HookWhen when = HookWhen::post_transaction;
    std::vector<std::string> exec;  // the program and its arguments
    bool needs_targets = false;
    bool abort_on_fail = false;
};

/// Why a hook file is not used: the line it stopped at (the section's, for something the
/// section lacks) and the reason.
struct HookFault {
    std::size_t line = 0;
    std::string why;
};

/// The hook that `text` describes, named `name`; the first fault otherwise.
std::expected<TransactionHook, HookFault> parse_hook(std::string_view name, std::string_view text);

/// The hooks of `root` in file-name byte order, with one line per file that could not be used
/// ("WARN: {file}: {line}: {why}", the file as seen inside the root). A file of the
/// administrator's folder replaces the package folder's of the same name; an empty one
/// switches it off. Missing folders hold no hooks.
struct LoadedHooks {
    std::vector<TransactionHook> hooks;
    std::vector<std::string> warnings;
};
LoadedHooks load_hooks(const system::Root& root);

/// Whether `target` is matched by `patterns`: by one that does not start with "!", and by
/// none of those that do (without their "!").
bool matches_targets(const std::vector<std::string>& patterns, std::string_view target);

}  // namespace vesk::config
