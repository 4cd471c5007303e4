/*
 * Builds the Settings record of a run in layers: the defaults, then vesk.conf, then two
 * environment variables, a later layer replacing what an earlier one set. load_settings drives
 * this; parse_settings splits the file into keys and values, and assign hands each value to the
 * parser of its key. File and environment share parse_timeout and parse_parallel_downloads, so
 * both obey the same ranges and differ in the label of the message. A bad value in the file fails
 * the load, while an unknown key gives a warning.
 */
#include "config/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "config/comments.hpp"
#include "system/manifest.hpp"

namespace vesk::config {
namespace {

// Digits only: no sign, no spaces, no unit; nullopt also when it does not fit.
std::optional<unsigned> whole_number(std::string_view text) {
    unsigned number = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at the first character that is no digit, so "30s" reads 30 with last before
    // the "s" and is refused here. A number too large for unsigned sets error.
    if (text.empty() || error != std::errc{} || last != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// A name a request can give: one safe path component, and no "@" (which starts a version).
bool is_package_name(std::string_view name) {
    return system::is_safe_name(name) && name.find('@') == std::string_view::npos;
}

Result<std::vector<std::string>> package_names(std::string_view value) {
    auto names = split_blanks(value);
    // One bad name fails the whole value, so no partial list is stored. An empty value has no
    // names and gives an empty list.
    for (const auto& name : names) {
        if (!is_package_name(name)) return fail(fmt::format("'{}' is not a package name", name));
    }
    return names;
}

Result<std::vector<std::string>> absolute_paths(std::string_view value, std::string_view key) {
    // Splits at blanks with no quoting, so a path cannot hold a space: "/etc /my dir" gives
    // "/etc", "/my" and "dir", and "dir" is refused.
    auto paths = split_blanks(value);
    for (const auto& path : paths) {
        if (!path.starts_with('/')) {
            return fail(fmt::format("{} entries must be absolute paths, not '{}'", key, path));
        }
    }
    return paths;
}

Result<std::string> log_path(std::string_view value) {
    // Empty has to pass before the "/" test, because it is the value that turns the log off.
    if (!value.empty() && !value.starts_with('/')) {
        return fail(fmt::format("Log must be an absolute path or empty, not '{}'", value));
    }
    return std::string(value);
}

Result<formats::VersionOrder> version_order(std::string_view value) {
    if (value == "text") return formats::VersionOrder::text;
    if (value == "natural") return formats::VersionOrder::natural;
    return fail(fmt::format("VersionOrder must be 'text' or 'natural', not '{}'", value));
}

Result<unsigned> keep_count(std::string_view value, std::string_view key) {
    const auto count = whole_number(value);
    if (!count || *count > 1000) {
        return fail(fmt::format("{} must be a whole number from 0 to 1000, not '{}'", key, value));
    }
    return static_cast<unsigned>(*count);
}

// Stores one known key's value; false for an unknown key.
Result<bool> assign(Settings& settings, std::string_view key, std::string_view value) {
    // Moves a parsed value into its field, or passes the parser's error on with the field
    // untouched. A list replaces the field, so "ProtectedPaths = /opt" drops the default "/etc",
    // and a key given twice keeps its last value.
    auto keep = [](auto parsed, auto& field) -> Result<bool> {
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        field = std::move(*parsed);
        return true;
    };
    if (key == "Timeout") return keep(parse_timeout(value, key), settings.timeout_seconds);
    if (key == "ParallelDownloads") {
        return keep(parse_parallel_downloads(value, key), settings.parallel_downloads);
    }
    if (key == "HoldPackages") return keep(package_names(value), settings.hold_packages);
    if (key == "ProtectedPaths") {
        return keep(absolute_paths(value, key), settings.protected_paths);
    }
    if (key == "Log") return keep(log_path(value), settings.log);
    if (key == "VersionOrder") return keep(version_order(value), settings.version_order);
    if (key == "KeepTransactions") return keep(keep_count(value, key), settings.keep_transactions);
    return false;
}

}  // namespace

bool is_held(const Settings& settings, std::string_view name) {
    return std::find(settings.hold_packages.begin(), settings.hold_packages.end(), name) !=
           settings.hold_packages.end();
}

Result<unsigned> parse_timeout(std::string_view text, std::string_view label) {
    // Seconds become curl's milliseconds in a long.
    const auto seconds = whole_number(text);
    // The cap keeps the product in range even for a 32-bit long: 1,000,000 seconds are
    // 1,000,000,000 milliseconds, below 2,147,483,647.
    if (!seconds || *seconds > 1'000'000) {
        return fail(
            fmt::format("{} must be a whole number of seconds from 0 (no limit) to "
                        "1000000, not '{}'",
                        label, text));
    }
    return *seconds;
}

Result<unsigned> parse_parallel_downloads(std::string_view text, std::string_view label) {
    const auto count = whole_number(text);
    // Zero is refused here, unlike for the timeout, where it means no limit.
    if (!count || *count < 1 || *count > kMaxParallelDownloads) {
        return fail(fmt::format("{} must be a whole number from 1 to {}, not '{}'", label,
                                kMaxParallelDownloads, text));
    }
    return *count;
}

Result<ParsedSettings> parse_settings(std::string_view text, std::string_view shown) {
    ParsedSettings parsed;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim(without_comment(text.substr(0, end)));
        text.remove_prefix(std::min(end + 1, text.size()));
        // The test for a leading "#" is needed because without_comment leaves such a line whole.
        if (line.empty() || line.starts_with('#')) continue;
        const auto at = [&](std::string_view why) {
            return fail(fmt::format("ERROR: {}:{}: {}", shown, number, why));
        };
        // Splits at the first "=", so a value may hold further ones: "Log = /a=b" gives "/a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return at("expected 'Key = Value'");
        const std::string_view key = trim(line.substr(0, equals));
        if (key.empty()) return at("no setting name before '='");
        auto known = assign(parsed.settings, key, trim(line.substr(equals + 1)));
        // The parsers' messages name no place, so at adds the file and line. This test must come
        // before *known is read.
        if (!known) return at(known.error().message);
        if (!*known) {
            parsed.warnings.push_back(
                fmt::format("WARN: {}:{}: unknown setting '{}'", shown, number, key));
        }
    }
    return parsed;
}

Result<void> apply_environment(Settings& settings, const Environment& environment, bool strict) {
    // A variable that is set but empty is parsed like other text and counts as a bad value. The
    // variable's name serves as the label, so messages point to it.
    auto apply = [&](const char* variable, auto parse, unsigned& field) -> Result<void> {
        const char* value = environment(variable);
        if (value == nullptr) return {};
        auto parsed = parse(value, variable);
        if (parsed) {
            field = *parsed;
        } else if (strict) {
            return fail(fmt::format("ERROR: {}", parsed.error().message));
        }
        return {};
    };
    // The timeout is stored before the second variable is looked at, so a failure there leaves
    // settings partly changed; load_settings then drops the record.
    if (auto timeout = apply("VESK_TIMEOUT", parse_timeout, settings.timeout_seconds); !timeout) {
        return timeout;
    }
    return apply("VESK_PARALLEL_DOWNLOADS", parse_parallel_downloads, settings.parallel_downloads);
}

Result<Settings> load_settings(const system::Root& root, const Environment& environment,
                               bool strict) {
    Settings settings;
    const std::string path = root.at(kSettingsFile);
    if (exists(path)) {
        const std::string message = fmt::format("ERROR: Cannot read {}", kSettingsFile);
        auto text = read_file(path);
        if (!text) return fail_over(text.error(), message);
        if (!is_valid(*text)) {
            return fail_over(Error{"stream did not contain valid UTF-8", {}}, message);
        }
        auto parsed = parse_settings(*text, kSettingsFile);
        if (!parsed) return std::unexpected(parsed.error());
        for (const auto& warning : parsed->warnings) fmt::print(stderr, "{}\n", warning);
        std::fflush(stderr);
        // Must come before the environment step, or the file would overwrite the variables. With
        // no file, the defaults go on to that step.
        settings = std::move(parsed->settings);
    }
    if (auto applied = apply_environment(settings, environment, strict); !applied) {
        return std::unexpected(applied.error());
    }
    return settings;
}

}  // namespace vesk::config
