#pragma once
// config/ (vesk::config): the readers of the files under /etc/vesk and the Settings record.
// What configures a run besides the command line: one record, made once by the entry and
// handed to what needs it. The file /etc/vesk/vesk.conf of the managed system fills it, and
// the environment variables VESK_TIMEOUT and VESK_PARALLEL_DOWNLOADS override the file.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "formats/version.hpp"
#include "system/paths.hpp"

namespace vesk::config {

inline constexpr std::string_view kSettingsFile = "/etc/vesk/vesk.conf";
constexpr unsigned kDefaultTimeoutSeconds = 30;
constexpr unsigned kDefaultParallelDownloads = 5;
constexpr unsigned kMaxParallelDownloads = 20;

struct Settings {
    unsigned timeout_seconds = 30;    // a transfer may go this long without a byte; 0: no limit
    unsigned parallel_downloads = 5;  // archives fetched at once, 1 to 20
    std::vector<std::string> hold_packages;               // left at their version by upgrade
    std::vector<std::string> protected_paths = {"/etc"};  // prefixes of configuration files
    std::string log = "/var/log/vesk.log";                // history log inside the root; empty: off
    formats::VersionOrder version_order = formats::VersionOrder::text;  // newest and upgrades
    unsigned keep_transactions = 3;  // runs whose changes are kept for undo; 0: none recorded
};

/// True when `name` is one of the held packages.
bool is_held(const Settings& settings, std::string_view name);

/// The settings of a file's text and its warnings about unknown keys.
struct ParsedSettings {
    Settings settings;
    std::vector<std::string> warnings;  // "WARN: {shown}:{line}: unknown setting '{key}'"
};

/// Parses "Key = Value" lines (blank lines and lines starting with "#" skipped, a "#" after a
/// blank starting a comment, blanks around keys and values ignored) over the defaults. Fails
/// with "ERROR: {shown}:{line}: {why}" for a line without "=" or a bad value.
Result<ParsedSettings> parse_settings(std::string_view text, std::string_view shown);

/// Seconds a transfer may go without receiving a byte (0: no limit), 0 to 1000000, from the
/// text of `label` (a key or a variable name); fails with "{label} must be ... not '{text}'".
Result<unsigned> parse_timeout(std::string_view text, std::string_view label);

/// Downloads at once, 1 to 20, from the text of `label`; fails as parse_timeout does.
Result<unsigned> parse_parallel_downloads(std::string_view text, std::string_view label);

/// Looks up one environment variable; null when it is not set (as ::getenv does).
using Environment = std::function<const char*(const char*)>;

/// Applies VESK_TIMEOUT and VESK_PARALLEL_DOWNLOADS from `environment` over `settings`. A
/// bad value fails with "ERROR: {variable} must be ..." when `strict`, else it is passed
/// over and the file's value stays.
Result<void> apply_environment(Settings& settings, const Environment& environment, bool strict);

/// The settings of `root`: its vesk.conf (all defaults when it is missing; warnings printed
/// on standard error), then the environment. Fails with "ERROR: Cannot read {file}" over the
/// OS error or the invalid UTF-8, parse_settings' errors, or apply_environment's.
Result<Settings> load_settings(const system::Root& root, const Environment& environment,
                               bool strict);

}  // namespace vesk::config
