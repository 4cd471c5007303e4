/*
 * Loads the transaction hooks of a root and tests targets against patterns. load_hooks gathers the
 * files of two folders by name and gives their text to parse_hook, which sends line after line
 * through read_line to the reader of the open section, then has check_complete judge the whole.
 * The readers share one Reading, and order matters: a section header must come before its keys. A
 * HookFault carries a line and a reason; it ends the reading of that file alone, and load_hooks
 * makes it a warning.
 */
#include "config/transaction_hooks.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "config/comments.hpp"
#include "system/beneath.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kSuffix = ".hook";

// The reader's state between lines: which section is open and where each began.
struct Reading {
    TransactionHook hook;
    enum class Section { none, trigger, action } section = Section::none;
    // Holds the header line of the trigger at the same index in hook.triggers; check_complete
    // reads both together.
    std::vector<std::size_t> trigger_lines;
    // Zero means no [Action] yet, which works because lines count from 1.
    std::size_t action_line = 0;
    // Belongs to the newest trigger, so read_section clears it at each [Trigger]; the other two
    // flags hold for the whole file.
    bool has_type = false;
    bool has_when = false;
    bool has_description = false;
};

std::unexpected<HookFault> fault(std::size_t line, std::string why) {
    return std::unexpected(HookFault{line, std::move(why)});
}

std::expected<void, HookFault> read_section(Reading& state, std::string_view header,
                                            std::size_t line) {
    if (header == "[Trigger]") {
        state.section = Reading::Section::trigger;
        state.hook.triggers.emplace_back();
        state.trigger_lines.push_back(line);
        state.has_type = false;
        return {};
    }
    if (header == "[Action]") {
        // As [Action] cannot be opened again, a [Trigger] after it closes it for good: an Exec
        // further down would be an unknown key in [Trigger].
        if (state.action_line != 0) return fault(line, "a second [Action] section");
        state.section = Reading::Section::action;
        state.action_line = line;
        return {};
    }
    return fault(line, fmt::format("unknown section '{}'", header));
}

std::expected<void, HookFault> read_trigger_key(Reading& state, std::string_view key,
                                                std::string_view value, std::size_t line) {
    // There is a last trigger here, because read_section adds one whenever it sets the section to
    // trigger.
    HookTrigger& trigger = state.hook.triggers.back();
    if (key == "Operation") {
        static const std::map<std::string_view, HookOperation> kOperations{
            {"Install", HookOperation::install},
            {"Upgrade", HookOperation::upgrade},
            {"Remove", HookOperation::remove}};
        const auto found = kOperations.find(value);
        if (found == kOperations.end()) return fault(line, fmt::format("unknown operation '{}'", value));
        // Operation and Target add up over repeated lines, while Type may be given once per
        // trigger. A trigger without Type keeps the default of its field.
        trigger.operations.push_back(found->second);
        return {};
    }
    if (key == "Type") {
        if (state.has_type) return fault(line, "Type given twice");
        if (value != "Path" && value != "Package") {
            return fault(line, fmt::format("unknown type '{}'", value));
        }
        trigger.type = value == "Path" ? HookTargetType::path : HookTargetType::package;
        state.has_type = true;
        return {};
    }
    if (key == "Target") {
        if (value.empty()) return fault(line, "Target without a value");
        trigger.targets.emplace_back(value);
        return {};
    }
    return fault(line, fmt::format("unknown key '{}' in [Trigger]", key));
}

std::expected<void, HookFault> read_action_key(Reading& state, std::string_view key,
                                               std::optional<std::string_view> value,
                                               std::size_t line) {
    TransactionHook& hook = state.hook;
    const bool flag = key == "NeedsTargets" || key == "AbortOnFail";
    if (flag) {
        // Tests for a "=", not for text after it: "AbortOnFail =" has an empty value and is
        // refused like "AbortOnFail = yes".
        if (value) return fault(line, fmt::format("{} takes no value", key));
        (key == "NeedsTargets" ? hook.needs_targets : hook.abort_on_fail) = true;
        return {};
    }
    if (!value) return fault(line, fmt::format("'{}' without a value", key));
    if (key == "Description") {
        if (state.has_description) return fault(line, "Description given twice");
        hook.description = *value;
        // The flag is needed because a description may be given empty, which the string alone
        // could not tell from a missing one.
        state.has_description = true;
        return {};
    }
    if (key == "When") {
        if (state.has_when) return fault(line, "When given twice");
        if (*value != "PreTransaction" && *value != "PostTransaction") {
            return fault(line, fmt::format("unknown time '{}'", *value));
        }
        hook.when = *value == "PreTransaction" ? HookWhen::pre_transaction
                                                : HookWhen::post_transaction;
        state.has_when = true;
        return {};
    }
    if (key == "Exec") {
        // No flag is needed: an Exec without words fails below, so a non-empty list means one was
        // read.
        if (!hook.exec.empty()) return fault(line, "Exec given twice");
        // Quotes are plain characters to this split: "sh -c 'a b'" becomes four words, "sh", "-c",
        // "'a" and "b'".
        hook.exec = split_blanks(*value);
        if (hook.exec.empty()) return fault(line, "Exec without a program");
        return {};
    }
    return fault(line, fmt::format("unknown key '{}' in [Action]", key));
}

std::expected<void, HookFault> read_line(Reading& state, std::string_view text, std::size_t line) {
    if (text.front() == '[') return read_section(state, text, line);
    const std::size_t equals = text.find('=');
    // Without "=", equals is npos and substr takes the whole text, so the line is the key and
    // value stays unset. "Target = a=b" gives the value "a=b".
    const std::string_view key = trim(text.substr(0, equals));
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = trim(text.substr(equals + 1));
    switch (state.section) {
        case Reading::Section::none:
            return fault(line, fmt::format("'{}' outside a section", key));
        case Reading::Section::trigger:
            if (!value) return fault(line, fmt::format("'{}' without a value", key));
            return read_trigger_key(state, key, *value, line);
        case Reading::Section::action:
            return read_action_key(state, key, value, line);
    }
    return {};
}

// What a whole file must hold, checked once every line was read.
std::expected<void, HookFault> check_complete(const Reading& state, std::size_t last_line) {
    const TransactionHook& hook = state.hook;
    // A missing section has no line of its own and is reported at the last line; other gaps are
    // reported at the header of their section.
    if (hook.triggers.empty()) return fault(last_line, "no [Trigger] section");
    for (std::size_t i = 0; i < hook.triggers.size(); ++i) {
        const HookTrigger& trigger = hook.triggers[i];
        const std::size_t line = state.trigger_lines[i];
        if (trigger.operations.empty()) return fault(line, "[Trigger] without an Operation");
        if (trigger.targets.empty()) return fault(line, "[Trigger] without a Target");
    }
    if (state.action_line == 0) return fault(last_line, "no [Action] section");
    if (!state.has_when) return fault(state.action_line, "[Action] without When");
    if (hook.exec.empty()) return fault(state.action_line, "[Action] without Exec");
    // Reads when, so it must follow the has_when test; before that, the field may hold a value no
    // line gave.
    if (hook.when == HookWhen::pre_transaction) {
        for (std::size_t i = 0; i < hook.triggers.size(); ++i) {
            if (hook.triggers[i].type == HookTargetType::path) {
                return fault(state.trigger_lines[i],
                             "a PreTransaction hook takes Package targets only");
            }
        }
    } else if (hook.abort_on_fail) {
        return fault(state.action_line, "AbortOnFail is for PreTransaction hooks only");
    }
    return {};
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The hook files of one folder inside the root: name without ".hook" -> path on the host.
std::map<std::string, std::string> hook_files(const system::Root& root, std::string_view folder) {
    std::map<std::string, std::string> found;
    auto real = system::real_path(root, folder);
    // A folder that cannot be resolved or listed counts as one without hooks, with no warning.
    if (!real || !*real) return found;
    const std::string host = root.at(**real);
    auto names = list_folder(host);
    if (!names) return found;
    for (const auto& name : *names) {
        // The "<=" passes over a file called just ".hook", whose name would be empty. "10-a.hook"
        // gives "10-a".
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
        found.emplace(name.substr(0, name.size() - kSuffix.size()), fmt::format("{}/{}", host, name));
    }
    return found;
}

}  // namespace

std::expected<TransactionHook, HookFault> parse_hook(std::string_view name, std::string_view text) {
    if (!is_valid(text)) return fault(1, "not valid UTF-8");
    Reading state;
    state.hook.name = name;
    std::size_t line = 0;
    while (!text.empty()) {
        ++line;
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view content = trim(without_comment(text.substr(0, end)));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (content.empty() || content.front() == '#') continue;
        if (auto read = read_line(state, content, line); !read) return std::unexpected(read.error());
    }
    // An empty text leaves line at 0, and max lifts it to 1, the lowest line a fault names.
    if (auto complete = check_complete(state, std::max<std::size_t>(line, 1)); !complete) {
        return std::unexpected(complete.error());
    }
    if (!state.has_description) state.hook.description = state.hook.name;
    return std::move(state.hook);
}

LoadedHooks load_hooks(const system::Root& root) {
    auto files = hook_files(root, kPackageHookFolder);
    // Admin files replace packaged ones of the same name before any is opened, so a blank,
    // unreadable or faulty admin file still hides the packaged one. The map is sorted by name,
    // which sets the order of loaded.hooks.
    for (auto& [name, path] : hook_files(root, kAdminHookFolder)) files[name] = path;
    LoadedHooks loaded;
    for (const auto& [name, path] : files) {
        struct stat st;
        // lstat does not follow links, so a symbolic link is skipped without a warning, as a
        // folder is.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string shown = path.substr(root.dir.size());
        auto text = read_file(path);
        if (!text) {
            loaded.warnings.push_back(fmt::format("WARN: {}: 1: {}", shown, text.error().message));
            continue;
        }
        // A file with nothing but comments is not blank: it goes on to parse_hook and gives a
        // warning about the absent [Trigger].
        if (is_blank(*text)) continue;  // switched off
        auto hook = parse_hook(name, *text);
        if (!hook) {
            loaded.warnings.push_back(
                fmt::format("WARN: {}: {}: {}", shown, hook.error().line, hook.error().why));
            continue;
        }
        loaded.hooks.push_back(std::move(*hook));
    }
    return loaded;
}

bool matches_targets(const std::vector<std::string>& patterns, std::string_view target) {
    // fnmatch needs a NUL-terminated string, which a string_view does not promise.
    const std::string text(target);
    bool matched = false;
    for (const auto& pattern : patterns) {
        const bool excluding = pattern.starts_with('!');
        const char* glob = pattern.c_str() + (excluding ? 1 : 0);
        if (fnmatch(glob, text.c_str(), 0) != 0) continue;
        if (excluding) return false;
        matched = true;
    }
    return matched;
}

}  // namespace vesk::config
