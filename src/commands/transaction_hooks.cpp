/*
 * Matches hooks against package changes and runs them in the root. Pre-transaction hooks are
 * matched in memory and run at once. Post-transaction hooks go through local.db: matches are
 * stored as pairs of hook name and target, and a later call reads the pairs back, groups them by
 * hook, runs each hook and clears its rows. Because the rows outlive the process, a following run
 * can pick up what an interrupted one left. Hook files are loaded again at each post-transaction
 * stage, so changes to them during the run count.
 */
#include "commands/transaction_hooks.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "base/handles.hpp"
#include "base/process.hpp"

namespace vesk::commands {
namespace {

using config::HookOperation;
using config::HookTargetType;
using config::HookWhen;
using config::TransactionHook;

bool takes(const config::HookTrigger& trigger, HookOperation operation) {
    return std::find(trigger.operations.begin(), trigger.operations.end(), operation) !=
           trigger.operations.end();
}

// Standard input holding the targets, a line each; a file in memory rather than a pipe, so
// that a hook that never reads them cannot block vesk.
Result<UniqueFd> targets_input(const std::vector<std::string>& targets) {
    UniqueFd fd(memfd_create("vesk-hook-targets", MFD_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    std::string text;
    for (const auto& target : targets) text += target + "\n";
    std::string_view rest = text;
    // A write may take only part of the text, so the loop goes on with the rest; one interrupted
    // by a signal before writing anything is tried again.
    while (!rest.empty()) {
        const ssize_t n = write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The writes left the offset at the end, where a reader would get end of file at once.
    if (lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(os_error(errno));
    return fd;
}

// Runs one hook chrooted into the root; the error says why it failed.
Result<void> run_one(const Context& context, const TransactionHook& hook,
                     const std::vector<std::string>& targets) {
    // Declared out here so that the descriptor stays open until the hook has ended; it remains
    // empty, and -1 is passed, for a hook that takes no targets.
    UniqueFd input;
    if (hook.needs_targets) {
        auto made = targets_input(targets);
        if (!made) return std::unexpected(made.error());
        input = std::move(*made);
    }
    auto exit = run_program_in_root(context.root.top(), hook.exec, context.run_lock,
                                    hook.needs_targets ? input.get() : -1);
    if (!exit) return std::unexpected(exit.error());
    if (exit->succeeded()) return {};
    // The status holds an exit code or a signal number, depending on how the program ended.
    if (exit->exited_normally) return fail(fmt::format("exited with status {}", exit->status));
    return fail(fmt::format("killed by signal {}", exit->status));
}

// The error's message and causes on one line.
std::string one_line(const Error& error) {
    std::string text = error.message;
    for (const auto& cause : error.causes) text += ": " + cause;
    return text;
}

// Prints the heading before the first hook, then "({i}/{n}) {description}" and runs it.
struct Announcer {
    std::string_view heading;
    std::size_t count = 0;
    std::size_t next = 0;

    void announce(const TransactionHook& hook) {
        // The counter is compared before it goes up: with a count of 2, the first call prints the
        // heading and "(1/2)", the second only "(2/2)". The heading is copied because fputs needs
        // a terminating null, which a string_view doesn't promise.
        if (next++ == 0) std::fputs(std::string(heading).c_str(), stdout);
        fmt::print("({}/{}) {}\n", next, count, hook.description);
    }
};

}  // namespace

std::vector<TransactionHook> read_run_hooks(const Context& context) {
    auto loaded = config::load_hooks(context.root);
    // The other loads of the hook files here ignore their warnings, so this is where they get
    // printed.
    for (const auto& warning : loaded.warnings) fmt::print("{}\n", warning);
    return std::move(loaded.hooks);
}

std::vector<std::string> matched_targets(const TransactionHook& hook,
                                         const std::vector<PackageChange>& changes) {
    std::vector<std::string> found;
    // One matching trigger is enough. A package trigger contributes the package's name, any other
    // type each matching path of the change.
    for (const auto& trigger : hook.triggers) {
        for (const auto& change : changes) {
            if (!takes(trigger, change.operation)) continue;
            if (trigger.type == HookTargetType::package) {
                if (config::matches_targets(trigger.targets, change.name)) {
                    found.push_back(change.name);
                }
                continue;
            }
            for (const auto& path : change.paths) {
                if (config::matches_targets(trigger.targets, path)) found.push_back(path);
            }
        }
    }
    // Two triggers can find the same target, and unique drops only neighbours, hence the sort:
    // "b", "a", "b" becomes "a", "b".
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

Result<void> run_pre_transaction_hooks(const Context& context,
                                       const std::vector<TransactionHook>& hooks,
                                       const std::vector<PackageChange>& planned) {
    // All hooks are matched before the first one runs, since the announcer needs the total. The
    // pointers refer into `hooks`, which must not change meanwhile.
    std::vector<std::pair<const TransactionHook*, std::vector<std::string>>> matched;
    for (const auto& hook : hooks) {
        if (hook.when != HookWhen::pre_transaction) continue;
        auto targets = matched_targets(hook, planned);
        if (!targets.empty()) matched.emplace_back(&hook, std::move(targets));
    }
    Announcer announcer{"Running pre-transaction hooks...\n", matched.size()};
    for (const auto& [hook, targets] : matched) {
        announcer.announce(*hook);
        auto ran = run_one(context, *hook, targets);
        if (ran) continue;
        // Checked before abort_on_fail, so an interruption ends the run even at a hook whose
        // failure would only be warned about.
        if (was_interrupted()) return ran;
        if (hook->abort_on_fail) {
            return fail_over(ran.error(), fmt::format("ERROR: Hook '{}' failed", hook->name));
        }
        fmt::print("WARN: Hook '{}' failed: {}\n", hook->name, one_line(ran.error()));
    }
    return {};
}

std::vector<store::PendingHook> post_hooks_matched(const Context& context,
                                                   const PackageChange& change) {
    std::vector<store::PendingHook> pending;
    for (const auto& hook : config::load_hooks(context.root).hooks) {
        if (hook.when != HookWhen::post_transaction) continue;
        for (auto& target : matched_targets(hook, {change})) {
            pending.push_back({hook.name, std::move(target)});
        }
    }
    return pending;
}

Result<void> record_post_hooks(const Context& context, const std::vector<PackageChange>& changes) {
    std::vector<store::PendingHook> pending;
    for (const auto& hook : config::load_hooks(context.root).hooks) {
        if (hook.when != HookWhen::post_transaction) continue;
        // The changes are matched together, so a target that occurs in several of them gives one
        // row per hook.
        for (auto& target : matched_targets(hook, changes)) {
            pending.push_back({hook.name, std::move(target)});
        }
    }
    if (auto stored = store::store_pending_hooks(context.local_db, pending); !stored) {
        return fail_over(stored.error(), "ERROR: Unable to write local.db");
    }
    return {};
}

Result<void> run_post_transaction_hooks(const Context& context, std::string_view heading) {
    auto pending = store::pending_hooks(context.local_db);
    if (!pending) return fail_over(pending.error(), "ERROR: Unable to read local.db");
    if (pending->empty()) return {};
    // Rows come by hook name, then target: each hook's targets are sorted already.
    std::map<std::string, std::vector<std::string>> targets;
    for (auto& row : *pending) targets[row.hook].push_back(std::move(row.target));
    std::vector<std::pair<TransactionHook, std::vector<std::string>>> runnable;
    // Hooks run in the order the files load, not in that of the rows.
    for (auto& hook : config::load_hooks(context.root).hooks) {
        const auto found = targets.find(hook.name);
        if (hook.when != HookWhen::post_transaction || found == targets.end()) continue;
        // Moving the targets out leaves the name in the map, where the last loop still needs it.
        runnable.emplace_back(std::move(hook), std::move(found->second));
    }
    Announcer announcer{heading, runnable.size()};
    for (const auto& [hook, hook_targets] : runnable) {
        announcer.announce(hook);
        auto ran = run_one(context, hook, hook_targets);
        // Returning before the rows are cleared keeps this hook and those after it recorded for a
        // later run. An ordinary failure is cleared like a success and not tried again.
        if (!ran && was_interrupted()) return ran;
        if (!ran) fmt::print("WARN: Hook '{}' failed: {}\n", hook.name, one_line(ran.error()));
        if (auto cleared = store::clear_pending_hook(context.local_db, hook.name); !cleared) {
            return fail_over(cleared.error(), "ERROR: Unable to write local.db");
        }
    }
    // Hooks whose files are gone meanwhile can no longer run: forgotten as well.
    for (const auto& [name, unused] : targets) {
        // This goes over every recorded name, so it also drops the rows of a hook that is no
        // longer a post-transaction one.
        if (auto cleared = store::clear_pending_hook(context.local_db, name); !cleared) {
            return fail_over(cleared.error(), "ERROR: Unable to write local.db");
        }
    }
    return {};
}

Result<void> run_left_over_hooks(const Context& context) {
    // Leftovers are the same rows the current run would add to, so they have to run before it
    // records its own; otherwise both would run together under one heading.
    return run_post_transaction_hooks(
        context, "Running post-transaction hooks left by an interrupted run...\n");
}

}  // namespace vesk::commands
