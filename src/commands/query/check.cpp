/*
 * Compares what was recorded about placed files with what is on disk now, and reports the
 * differences as text or as one JSON document. check_packages picks the packages, then check_one
 * observes each recorded path and hands the pair to compare, which only judges the two and returns
 * a Verdict. Text lines are printed as they are found, while JSON differences collect in the
 * Report and go out at the end. The Tally passed along the way supplies the counts and the result.
 */
#include "commands/query/check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/installed.hpp"
#include "commands/query/output.hpp"
#include "formats/json_writer.hpp"
#include "store/queries.hpp"

namespace vesk::query {
namespace {

// Counts for the whole run. `packages` includes those without recorded digests, `paths` only the
// paths compared, and `altered` counts a path once however many differences it has.
struct Tally {
    std::size_t packages = 0;
    std::size_t paths = 0;
    std::size_t altered = 0;
};

// What a JSON report gathers while the packages are checked.
struct Report {
    bool json = false;
    formats::JsonWriter differences;  // the members of the "differences" array
    std::vector<std::string> not_checked;
};

// The report text of a difference, as the line shows it after "{name}: {path}: ".
std::string difference_text(const Difference& difference) {
    const std::string& kind = difference.kind;
    if (kind == "missing") return "missing";
    if (kind == "content") return "content changed";
    if (kind == "configuration") return "modified configuration file";
    // compare gives each "unreadable" difference the error text as `now`, so there is a value to
    // dereference here.
    if (kind == "unreadable") return fmt::format("unreadable ({})", *difference.now);
    // The last label takes whatever kind is left, so a new kind needs its own branch. Kinds that
    // get this far must also carry both `was` and `now`, which are dereferenced below.
    const std::string_view label = kind == "type"    ? "type changed"
                                   : kind == "mode"  ? "mode changed"
                                   : kind == "owner" ? "owner changed"
                                                     : "link target changed";
    return fmt::format("{} ({} -> {})", label, *difference.was, *difference.now);
}

void write_optional(formats::JsonWriter& json, const std::optional<std::string>& text) {
    if (text) {
        formats::string_value(json, *text);
    } else {
        formats::null_value(json);
    }
}

// All five keys are written each time; a "missing" entry, for instance, has null for both `was`
// and `now`.
void write_difference(formats::JsonWriter& json, std::string_view name, std::string_view path,
                      const Difference& difference) {
    formats::begin_object(json);
    formats::key(json, "package");
    formats::string_value(json, name);
    formats::key(json, "path");
    formats::string_value(json, path);
    formats::key(json, "kind");
    formats::string_value(json, difference.kind);
    formats::key(json, "was");
    write_optional(json, difference.was);
    formats::key(json, "now");
    write_optional(json, difference.now);
    formats::end_object(json);
}

system::Seen placed_kind(const system::PlacedFile& fact) {
    return fact.kind == system::PlacedKind::file ? system::Seen::file : system::Seen::symlink;
}

// The packages to check, in name order, each once; every installed one when none is named.
Result<std::vector<std::string>> packages_to_check(const std::vector<std::string>& names,
                                                   sqlite3* local_db) {
    std::vector<std::string> chosen;
    if (names.empty()) {
        auto installed = store::list_installed_by_name(local_db);
        if (!installed) return commands::read_failure(installed.error());
        // Relies on the list coming in name order already; only names given by the caller are
        // sorted below.
        for (auto& package : *installed) chosen.push_back(std::move(package.name));
        return chosen;
    }
    // All names are looked up before any package is checked, so one that is not installed fails
    // the command before any report line is printed.
    for (const auto& name : names) {
        auto row = store::find_installed(local_db, name);
        if (!row) return commands::read_failure(row.error());
        if (!*row) return fail(fmt::format("ERROR: Package '{}' is not installed", name));
    }
    chosen = names;
    std::sort(chosen.begin(), chosen.end());
    // unique drops only equal neighbours, hence the sort before it: b, a, b becomes a, b, b and
    // then a, b.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

Result<void> check_one(const std::string& name, const commands::Context& context, Tally& tally,
                       Report& report) {
    ++tally.packages;
    auto recorded = store::recorded_placed_files(context.local_db, name);
    if (!recorded) return commands::read_failure(recorded.error());
    // With nothing recorded there is nothing to compare: the package is reported as not checked,
    // which is neither a failure nor an alteration.
    if (!*recorded) {
        if (report.json) {
            report.not_checked.push_back(name);
        } else {
            fmt::print("{}: not checked (no recorded digests; reinstall it)\n", name);
        }
        return {};
    }
    const auto& prefixes = context.settings.protected_paths;
    for (const auto& fact : **recorded) {
        ++tally.paths;
        const system::Observed now = system::observe(context.root.at(fact.path), fact);
        // Only a file can count as configuration; a link under a protected prefix is judged like
        // any other link.
        const bool configuration =
            fact.kind == system::PlacedKind::file && system::is_protected(fact.path, prefixes);
        const Verdict verdict = compare(fact, now, configuration);
        for (const auto& difference : verdict.found) {
            if (report.json) {
                write_difference(report.differences, name, fact.path, difference);
            } else {
                fmt::print("{}: {}: {}\n", name, fact.path, difference_text(difference));
            }
        }
        if (verdict.altered) ++tally.altered;
    }
    return {};
}

}  // namespace

// Goes from the coarsest difference to the finest. A missing path or a changed type ends the
// comparison, since the remaining facts would describe different things; otherwise content, mode
// and owner can all be reported for one path.
Verdict compare(const system::PlacedFile& recorded, const system::Observed& now,
                bool configuration) {
    Verdict verdict;
    auto add = [&](std::string kind, std::optional<std::string> was = std::nullopt,
                   std::optional<std::string> is = std::nullopt) {
        verdict.found.push_back({std::move(kind), std::move(was), std::move(is)});
        verdict.differences.push_back(difference_text(verdict.found.back()));
        // Once set, `altered` stays set. A configuration file with new content alone leaves it
        // false, but one whose mode changed as well counts as altered.
        verdict.altered = verdict.altered || verdict.found.back().kind != "configuration";
    };
    if (now.kind == system::Seen::missing) {
        // An error here means that the path could not be looked at, so it is reported as
        // unreadable and not as gone.
        if (now.error) {
            add("unreadable", std::nullopt, *now.error);
        } else {
            add("missing");
        }
        return verdict;
    }
    const system::Seen was = placed_kind(recorded);
    if (now.kind != was) {
        add("type", std::string(system::kind_name(was)), std::string(system::kind_name(now.kind)));
        return verdict;
    }
    if (recorded.kind == system::PlacedKind::file) {
        // A different size is enough by itself. The digest is compared only when there is one, so
        // a file of the recorded size without a digest is not called changed.
        const bool content =
            now.size != recorded.size || (now.sha256 && *now.sha256 != recorded.sha256);
        if (content) add(configuration ? "configuration" : "content");
        if (now.mode != recorded.mode) {
            // Both modes are written as four octal digits: 0644 recorded and 0600 found reads
            // "mode changed (0644 -> 0600)".
            add("mode", fmt::format("{:04o}", recorded.mode), fmt::format("{:04o}", now.mode));
        }
        if (now.uid != recorded.uid || now.gid != recorded.gid) {
            add("owner", fmt::format("{}:{}", recorded.uid, recorded.gid),
                fmt::format("{}:{}", now.uid, now.gid));
        }
    } else if (now.target != recorded.target && !now.error) {
        // A link observed with an error is not compared by target; the error itself is reported
        // below.
        add("target", recorded.target, now.target);
    }
    // Comes last and adds to the differences already found: a file observed with an error may
    // still show a changed mode or owner.
    if (now.error) add("unreadable", std::nullopt, *now.error);
    return verdict;
}

Result<bool> check_packages(const std::vector<std::string>& names, bool quiet, bool json,
                            const commands::Context& context) {
    auto chosen = packages_to_check(names, context.local_db);
    if (!chosen) return std::unexpected(chosen.error());
    Tally tally;
    Report report{json, {}, {}};
    formats::begin_array(report.differences);
    for (const auto& name : *chosen) {
        // The first failure ends the run. Text lines already printed stay, while in JSON mode
        // nothing has been printed yet, so no partial document appears.
        if (auto checked = check_one(name, context, tally, report); !checked) {
            return std::unexpected(checked.error());
        }
    }
    if (json) {
        formats::end_array(report.differences);
        formats::JsonWriter document = formats::begin_document();
        formats::key(document, "differences");
        // The array was built in a writer of its own and closed above, so its finished text goes
        // in as it is.
        formats::raw_value(document, report.differences.out);
        formats::key(document, "not_checked");
        formats::string_array(document, report.not_checked);
        formats::key(document, "packages");
        formats::number_value(document, static_cast<std::int64_t>(tally.packages));
        formats::key(document, "files");
        formats::number_value(document, static_cast<std::int64_t>(tally.paths));
        formats::key(document, "altered");
        formats::number_value(document, static_cast<std::int64_t>(tally.altered));
        print_text(formats::end_document(document));
    } else if (!quiet) {
        // `quiet` drops only this summary: differences are still printed as text, and JSON output
        // ignores it.
        fmt::print("{} packages, {} files checked, {} altered\n", tally.packages, tally.paths,
                   tally.altered);
    }
    // Packages not checked and files that differ only as modified configuration leave the result
    // true.
    return tally.altered == 0;
}

}  // namespace vesk::query
