// Transaction hook files: a fault names a line of the text; a hook that reads has what a run
// needs (triggers with operations and targets, a program, targets of the kind its time
// allows), and written back out it reads the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/transaction_hooks.hpp"
#include "fuzz_support.hpp"

namespace {

using vesk::config::HookOperation;
using vesk::config::HookTargetType;
using vesk::config::HookWhen;
using vesk::config::TransactionHook;
using vesk::fuzz::check;

// Turns a parsed hook back into hook text, checks the parsed hook against rules a run depends on,
// and compares it with a second parse of that text. The entry point parses the input first and, on
// failure, compares the reported line with the input's line count and ends there. On success the
// usability checks come before the round trip, because written joins words and lines without any
// escaping.
std::string written(const TransactionHook& hook) {
    std::string text;
    for (const auto& trigger : hook.triggers) {
        text += "[Trigger]\n";
        for (const auto operation : trigger.operations) {
            text += operation == HookOperation::install   ? "Operation = Install\n"
                    : operation == HookOperation::upgrade ? "Operation = Upgrade\n"
                                                          : "Operation = Remove\n";
        }
        // A type other than path is written as Package, just as an operation other than install or
        // upgrade is written as Remove above.
        text += trigger.type == HookTargetType::path ? "Type = Path\n" : "Type = Package\n";
        for (const auto& target : trigger.targets) text += "Target = " + target + "\n";
    }
    text += "[Action]\nDescription = " + hook.description + "\n";
    text += hook.when == HookWhen::pre_transaction ? "When = PreTransaction\n"
                                                   : "When = PostTransaction\n";
    // No blank follows the "=" here because each word brings its own: the words "a" and "b" give
    // "Exec = a b".
    text += "Exec =";
    for (const auto& word : hook.exec) text += " " + word;
    text += "\n";
    // Flags are bare words without a value, so a false flag is shown by leaving its line out and
    // must read back as false.
    if (hook.needs_targets) text += "NeedsTargets\n";
    if (hook.abort_on_fail) text += "AbortOnFail\n";
    return text;
}

void check_usable(const TransactionHook& hook) {
    check(!hook.triggers.empty(), "a hook without a trigger");
    for (const auto& trigger : hook.triggers) {
        check(!trigger.operations.empty() && !trigger.targets.empty(),
              "a trigger without operations or targets");
        for (const auto& target : trigger.targets) check(!target.empty(), "an empty target");
        check(hook.when == HookWhen::post_transaction || trigger.type == HookTargetType::package,
              "a pre-transaction hook with path targets");
    }
    check(!hook.exec.empty(), "a hook without a program");
    // Words are written with single blanks between them, so a word "a b" could not be told from
    // the two words "a" and "b".
    for (const auto& word : hook.exec) {
        check(!word.empty() && word.find_first_of(" \t") == std::string::npos,
              "a program word with blanks");
    }
    check(!hook.abort_on_fail || hook.when == HookWhen::pre_transaction,
          "AbortOnFail on a post-transaction hook");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto hook = vesk::config::parse_hook("fuzz", text);
    if (!hook) {
        std::size_t lines = 1;
        for (const char c : text) lines += c == '\n' ? 1 : 0;
        check(hook.error().line >= 1 && hook.error().line <= lines, "a fault on no line");
        check(!hook.error().why.empty(), "a fault without a reason");
        return 0;
    }
    check_usable(*hook);
    // A "#" that followed "=" directly would start a comment once written after a blank.
    if (written(*hook).find('#') != std::string::npos) return 0;
    const auto again = vesk::config::parse_hook("fuzz", written(*hook));
    check(again.has_value(), "a hook written back out does not read");
    // The trigger counts are compared here first, which keeps the index into the second hook's
    // triggers in range in the loop below.
    check(again->triggers.size() == hook->triggers.size() && again->exec == hook->exec &&
              again->description == hook->description && again->when == hook->when &&
              again->needs_targets == hook->needs_targets &&
              again->abort_on_fail == hook->abort_on_fail,
          "a hook written back out reads differently");
    for (std::size_t i = 0; i < hook->triggers.size(); ++i) {
        check(again->triggers[i].operations == hook->triggers[i].operations &&
                  again->triggers[i].type == hook->triggers[i].type &&
                  again->triggers[i].targets == hook->triggers[i].targets,
              "a trigger written back out reads differently");
    }
    return 0;
}
