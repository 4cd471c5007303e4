/*
 * Shows recorded transactions from the local database, as text lines or as one JSON document.
 * show_history lists the runs without their packages, or hands a given id to show_one, which also
 * reads the package steps of that run. Both text paths go through run_line and both JSON paths
 * through write_run, so a run's own facts look the same in the list and alone. Printing starts
 * only after the reads have succeeded.
 */
#include "commands/query/history.hpp"

#include <fmt/format.h>

#include "commands/installed.hpp"
#include "commands/query/output.hpp"
#include "formats/json_writer.hpp"
#include "formats/time.hpp"
#include "store/transactions.hpp"

namespace vesk::query {
namespace {

// "YYYY-MM-DD HH:MM:SS" as "YYYY-MM-DDTHH:MM:SSZ"; a text of another shape as it is.
std::string iso_time(const std::string& stored) {
    // Only text that parses is cut up, since substr(11) throws on a string shorter than 11
    // characters. For 2024-05-01 12:30:00 the first 10 characters and those from index 11 are kept
    // and the space between is dropped, giving 2024-05-01T12:30:00Z.
    if (!formats::parse_utc_text(stored)) return stored;
    return fmt::format("{}T{}Z", stored.substr(0, 10), stored.substr(11));
}

std::string run_line(const store::TransactionRow& row) {
    return fmt::format("{} {} {} vesk {}\n", row.id, iso_time(row.started), row.state,
                       row.command);
}

std::string package_line(const store::TransactionPackage& step) {
    if (step.action == "upgraded") {
        return fmt::format("  upgraded {} {} -> {}\n", step.name, step.old_version,
                           step.new_version);
    }
    if (step.action == "removed") return fmt::format("  removed {} {}\n", step.name, step.old_version);
    if (step.action == "replaced") {
        return fmt::format("  replaced {} {} by {}\n", step.name, step.old_version, step.other);
    }
    // Any action not matched above lands here, under its stored word and with the new version.
    return fmt::format("  {} {} {}\n", step.action, step.name, step.new_version);
}

// Writes the key in both cases, so each step object has the same members; an empty text becomes
// null.
void optional_text(formats::JsonWriter& json, std::string_view name, const std::string& text) {
    formats::key(json, name);
    if (text.empty()) {
        formats::null_value(json);
    } else {
        formats::string_value(json, text);
    }
}

void write_run(formats::JsonWriter& json, const store::TransactionRow& row,
               const std::vector<store::TransactionPackage>* steps) {
    formats::begin_object(json);
    formats::key(json, "id");
    formats::number_value(json, row.id);
    formats::key(json, "started");
    // A start time that cannot be parsed becomes null here, while the text line shows the stored
    // text unchanged.
    if (auto seconds = formats::parse_utc_text(row.started)) {
        formats::number_value(json, *seconds);
    } else {
        formats::null_value(json);
    }
    formats::key(json, "state");
    formats::string_value(json, row.state);
    formats::key(json, "command");
    formats::string_value(json, row.command);
    // A null pointer leaves the packages key out, as in the list of runs; an empty vector still
    // gives an empty array.
    if (steps != nullptr) {
        formats::key(json, "packages");
        formats::begin_array(json);
        for (const auto& step : *steps) {
            formats::begin_object(json);
            formats::key(json, "action");
            formats::string_value(json, step.action);
            formats::key(json, "name");
            formats::string_value(json, step.name);
            optional_text(json, "old_version", step.old_version);
            optional_text(json, "new_version", step.new_version);
            optional_text(json, "replaced_by", step.other);
            formats::end_object(json);
        }
        formats::end_array(json);
    }
    formats::end_object(json);
}

Result<void> show_one(std::int64_t id, bool json, const commands::Context& context) {
    auto row = store::find_transaction(context.local_db, id);
    if (!row) return commands::read_failure(row.error());
    if (!*row) return fail(fmt::format("ERROR: No transaction {}", id));
    auto steps = store::transaction_packages(context.local_db, id);
    if (!steps) return commands::read_failure(steps.error());
    if (json) {
        formats::JsonWriter writer = formats::begin_document();
        formats::key(writer, "transactions");
        formats::begin_array(writer);
        // A single run also goes inside the array, so the document has the same shape with or
        // without an id.
        write_run(writer, **row, &*steps);
        formats::end_array(writer);
        print_text(formats::end_document(writer));
        return {};
    }
    std::string out = run_line(**row);
    for (const auto& step : *steps) out += package_line(step);
    print_text(out);
    return {};
}

}  // namespace

Result<void> show_history(std::optional<std::int64_t> id, bool json,
                          const commands::Context& context) {
    // Tests whether an id was given, not its value, so 0 is looked up like other numbers.
    if (id) return show_one(*id, json, context);
    auto rows = store::list_transactions(context.local_db);
    if (!rows) return commands::read_failure(rows.error());
    if (json) {
        formats::JsonWriter writer = formats::begin_document();
        formats::key(writer, "transactions");
        formats::begin_array(writer);
        for (const auto& row : *rows) write_run(writer, row, nullptr);
        formats::end_array(writer);
        print_text(formats::end_document(writer));
        return {};
    }
    std::string out;
    for (const auto& row : *rows) out += run_line(row);
    print_text(out);
    return {};
}

}  // namespace vesk::query
