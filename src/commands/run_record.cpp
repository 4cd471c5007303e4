/*
 * Writes one transaction per run into local.db, with a step for each package. The calls share the
 * id in the context's record: a null record turns them all into successful no-ops, and an empty id
 * means that nothing has begun. Beginning fills the id once, adding a step begins the transaction
 * if needed, and closing needs the id to find its row.
 */
#include "commands/run_record.hpp"

#include <ctime>

#include "formats/time.hpp"

namespace vesk::commands {
namespace {

std::string command_text(const std::vector<std::string>& arguments) {
    std::string text;
    // Arguments are joined unquoted: "remove" and "a b" give "remove a b", which can't be split
    // back reliably.
    for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
    return text;
}

// When the run started: SOURCE_DATE_EPOCH's time when it is set, so records are reproducible.
std::string start_time(const Context& context) {
    if (context.touched) return formats::utc_text(context.touched->epoch);
    return formats::utc_text(static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace

Result<void> begin_record(const Context& context) {
    RunRecord* record = context.record;
    if (record == nullptr || record->id) return {};
    auto id = store::begin_transaction(context.local_db, start_time(context),
                                       command_text(context.arguments));
    if (!id) return fail_over(id.error(), "ERROR: Unable to write local.db");
    record->id = *id;
    return {};
}

Result<void> record_step(const Context& context, const store::TransactionPackage& step) {
    RunRecord* record = context.record;
    if (record == nullptr) return {};
    if (auto begun = begin_record(context); !begun) return begun;
    // The id is set by now: begin_record either found one or has just stored it.
    if (auto recorded = store::record_transaction_package(context.local_db, *record->id, step);
        !recorded) {
        return fail_over(recorded.error(), "ERROR: Unable to write local.db");
    }
    return {};
}

Result<void> close_record(const Context& context, bool succeeded) {
    if (context.record == nullptr || !context.record->id) return {};
    if (auto set = store::set_transaction_state(context.local_db, *context.record->id,
                                                succeeded ? store::kComplete : store::kFailed);
        !set) {
        return fail_over(set.error(), "ERROR: Unable to write local.db");
    }
    return {};
}

store::TransactionPackage install_step(std::string_view name,
                                       const std::optional<std::string>& before,
                                       std::string_view version, std::string_view reason,
                                       std::string_view digest) {
    store::TransactionPackage step;
    // Versions are compared for equality only: "1.2" over "1.2" is a reinstall, while "1.1" over
    // "1.2" counts as upgraded although it is lower.
    step.action = !before ? "installed" : *before == version ? "reinstalled" : "upgraded";
    step.name = name;
    step.old_version = before.value_or("");
    step.new_version = version;
    step.reason = reason;
    step.digest = digest;
    return step;
}

}  // namespace vesk::commands
