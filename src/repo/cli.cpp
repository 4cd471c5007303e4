/*
 * Turns the argument list, which starts with the subcommand, into either a RepoCommand to run or a
 * RepoExit with a text and an exit code; nothing here prints or opens a file. parse_repo_cli picks
 * a parser by the first word. A subcommand's parser lists its options, if it has any, as pointers
 * to the strings they fill, lets parse_arguments walk the words, and then makes its own checks on
 * the filled values. Usage errors end with code 2, requested help and version texts with 0.
 */
#include "repo/cli.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <charconv>
#include <span>
#include <string_view>

#include "base/utf8.hpp"
#include "formats/signature.hpp"
#include "repo/sign.hpp"

namespace vesk::repo {
namespace {

constexpr std::string_view kVersion = "vesk-repo 1.1.0\n";

// The usage line inside a help text is a second copy of the matching constant below, which error
// messages show, so a changed syntax has to be edited in both. A new subcommand needs a line here,
// an entry in help_of and a branch in parse_repo_cli.
constexpr std::string_view kTopHelp =
    "Repository tool for vesk: builds package archives and repository indexes\n"
    "\n"
    "Usage: vesk-repo <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  pack    Build {name}-{version}.tar.zst from a package source folder\n"
    "  index   Write index.json for a folder of package archives\n"
    "  keygen  Write a new key pair for signing a repository\n"
    "  sign    Sign an existing index (index.json.sig beside it)\n"
    "  chunks  Write the chunk list of an existing index (index.chunks beside it)\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// error() puts "Usage: " in front of these, so they carry no prefix of their own.
constexpr std::string_view kTopUsage = "vesk-repo <COMMAND>";
constexpr std::string_view kHelpUsage = "vesk-repo help [COMMAND]";
constexpr std::string_view kPackUsage = "vesk-repo pack [OPTIONS] <SRC_DIR>";
constexpr std::string_view kIndexUsage = "vesk-repo index [OPTIONS] --base-url <URL> <REPO_DIR>";
constexpr std::string_view kKeygenUsage = "vesk-repo keygen --output <PREFIX>";
constexpr std::string_view kSignUsage =
    "vesk-repo sign [OPTIONS] --key <KEY> --repo <NAME> <INDEX>";

constexpr std::string_view kChunksUsage = "vesk-repo chunks <INDEX>";

// The default 19 repeats the literal in parse_pack. The bound 22 is plain text, while the check
// there asks zstd for its maximum.
constexpr std::string_view kPackHelp =
    "Build {name}-{version}.tar.zst from a package source folder\n"
    "\n"
    "Usage: vesk-repo pack [OPTIONS] <SRC_DIR>\n"
    "\n"
    "Arguments:\n"
    "  <SRC_DIR>  Folder holding metadata.json, and optionally hooks/ and data/\n"
    "\n"
    "Options:\n"
    "  -o, --output <OUT_DIR>  Folder to write the archive to [default: .]\n"
    "  -l, --level <LEVEL>     zstd compression level, 1 to 22 [default: 19]\n"
    "  -h, --help              Print help\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH       Clamp every modification time to this many seconds\n";

// The 30 days are not set by this parser: without --valid-days the command's field keeps the value
// it starts with. The same goes for kSignHelp.
constexpr std::string_view kIndexHelp =
    "Write index.json for a folder of package archives\n"
    "\n"
    "Usage: vesk-repo index [OPTIONS] --base-url <URL> <REPO_DIR>\n"
    "\n"
    "Arguments:\n"
    "  <REPO_DIR>  Folder holding the *.tar.zst archives\n"
    "\n"
    "Options:\n"
    "  -u, --base-url <URL>  Web address the folder is served at\n"
    "  -o, --output <FILE>   Index file to write [default: REPO_DIR/index.json]\n"
    "  -s, --sign <KEY>      Also write FILE.sig, signed with this secret key\n"
    "  -r, --repo <NAME>     Repository name the signature is for (with --sign)\n"
    "  -d, --valid-days <N>  Days the signature stays valid, at least 1 [default: 30]\n"
    "  -h, --help            Print help\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH     Signature creation time, in seconds\n";

constexpr std::string_view kKeygenHelp =
    "Write a new key pair for signing a repository\n"
    "\n"
    "Usage: vesk-repo keygen --output <PREFIX>\n"
    "\n"
    "Writes PREFIX.key (secret, mode 0600) and PREFIX.pub (install it on the machines as\n"
    "/etc/vesk/keys/REPOSITORY/NAME.pub), never overwriting a file, and prints the key id.\n"
    "\n"
    "Options:\n"
    "  -o, --output <PREFIX>  Path of the two files, without .key and .pub\n"
    "  -h, --help             Print help\n";

constexpr std::string_view kSignHelp =
    "Sign an existing index (index.json.sig beside it)\n"
    "\n"
    "Usage: vesk-repo sign [OPTIONS] --key <KEY> --repo <NAME> <INDEX>\n"
    "\n"
    "Arguments:\n"
    "  <INDEX>  The index file; the signature is written to INDEX.sig\n"
    "\n"
    "Options:\n"
    "  -k, --key <KEY>       Secret key file (not readable by group or others)\n"
    "  -r, --repo <NAME>     Repository name the signature is for\n"
    "  -d, --valid-days <N>  Days the signature stays valid, at least 1 [default: 30]\n"
    "  -h, --help            Print help\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH     Signature creation time, in seconds\n";

constexpr std::string_view kChunksHelp =
    "Write the chunk list of an existing index (index.chunks beside it)\n"
    "\n"
    "Usage: vesk-repo chunks <INDEX>\n"
    "\n"
    "Arguments:\n"
    "  <INDEX>  The index file; the list is written beside it, \".json\" replaced by \".chunks\"\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// `problem` goes into the text unchanged, so a caller quoting bytes that may not be UTF-8 has to
// convert them first.
RepoExit error(std::string_view problem, std::string_view usage) {
    return RepoExit{fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                                problem, usage),
                    false, 2};
}

// Not std::unexpected: this builds a usage error. The argument may be a file name in any bytes,
// hence to_lossy.
RepoExit unexpected(std::string_view arg, std::string_view usage) {
    return error(fmt::format("unexpected argument '{}' found", to_lossy(arg)), usage);
}

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// An option that takes a value, as "-o VALUE", "-oVALUE", "--output VALUE" or "--output=VALUE".
struct Option {
    char short_name;
    std::string_view long_name;
    std::string_view value_name;
    // Points into the caller's command or a local string, which has to stay in place until
    // parse_arguments returns.
    std::string* value;
    // Tells an option given with an empty value, as in "--output=", from one not given at all, and
    // catches repeats.
    bool seen = false;
};

std::string option_text(const Option& option) {
    return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

struct Taken {
    // False means that no option fits and `i` has not moved; true with an empty `exit` means that
    // the value is stored.
    bool matched = false;
    std::optional<RepoExit> exit;  // a usage error
};

// Takes the option at args[i] (moving `i` past its value) into its slot.
Taken take_option(std::span<Option> options, const std::vector<std::string>& args, std::size_t& i,
                  std::string_view usage) {
    const std::string_view arg = args[i];
    // Each entry is tried as inline long form, inline short form, then exact match. "--output=x"
    // and "-ox" both yield "x", but "-o=x" yields "=x", since the short form strips just two
    // characters. "--outputs" fits none of them and goes on to the next entry.
    for (auto& option : options) {
        const std::string short_form = fmt::format("-{}", option.short_name);
        const std::string long_form = fmt::format("--{}", option.long_name);
        std::optional<std::string_view> inline_value;
        if (arg.starts_with(long_form + "=")) {
            inline_value = arg.substr(long_form.size() + 1);
        } else if (arg.starts_with(short_form) && arg != short_form) {
            inline_value = arg.substr(short_form.size());
        } else if (arg != short_form && arg != long_form) {
            continue;
        }
        // Tested before a value is looked for, so a second "-o" at the very end is reported as a
        // repeat and not as a missing value.
        if (option.seen) {
            return {true, error(fmt::format("the argument '{}' cannot be used multiple times",
                                            option_text(option)),
                                usage)};
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                return {true, error(fmt::format("a value is required for '{}' but none was "
                                                "supplied",
                                                option_text(option)),
                                    usage)};
            }
            // The next word is the value whatever it looks like: "-o -h" stores "-h" and shows no
            // help. Advancing `i` keeps the caller's loop from reading that word again.
            inline_value = args[++i];
        }
        option.seen = true;
        *option.value = std::string(*inline_value);
        return {true, std::nullopt};
    }
    return {};
}

// The options and the one positional argument of a subcommand.
std::variant<std::string, RepoExit> parse_arguments(const std::vector<std::string>& args,
                                                    std::span<Option> options,
                                                    std::string_view positional,
                                                    std::string_view usage, std::string_view help) {
    // An empty argument still counts as given; only nullopt means that none was found.
    std::optional<std::string> value;
    bool options_done = false;
    // args[0] is the subcommand's name. For "pack -l 3 src" take_option moves `i` from 1 to 2, and
    // the loop goes on at 3 with "src".
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is a positional argument, and after "--" so is every word, which allows a
        // folder named "-h".
        if (!options_done && arg.starts_with('-') && arg != "-") {
            // Help ends the parse at once, ahead of any complaint about missing arguments, but an
            // error in an earlier word has already returned.
            if (is_help(arg)) return RepoExit{std::string(help), true, 0};
            if (arg == "--") {
                options_done = true;
                continue;
            }
            auto taken = take_option(options, args, i, usage);
            if (!taken.matched) return unexpected(arg, usage);
            if (taken.exit) return std::move(*taken.exit);
            continue;
        }
        // An empty `positional` name marks a subcommand that takes no such argument, so its first
        // bare word fails here; for the others it is the second.
        if (value || positional.empty()) return unexpected(arg, usage);
        value = arg;
    }
    if (positional.empty()) return std::string();
    if (!value) {
        return error(
            fmt::format("the following required arguments were not provided: <{}>", positional),
            usage);
    }
    return std::move(*value);
}

// The repository name (required) and the validity in days (optional) of a signature.
std::optional<RepoExit> check_signing(const Option& repo, const Option& days,
                                      const std::string& days_text, const std::string& name,
                                      int& valid_days, std::string_view usage) {
    // Checked in the order missing name, bad name, bad days; the first failure is the one
    // reported.
    if (!repo.seen) {
        return error("the following required arguments were not provided: --repo <NAME>", usage);
    }
    if (!formats::is_valid_repository_name(name)) {
        return error(fmt::format("invalid value '{}' for '--repo <NAME>': expected a repository "
                                 "name without control characters",
                                 to_lossy(name)),
                     usage);
    }
    // `valid_days` is not written on this path, so the caller's initial value stands.
    if (!days.seen) return std::nullopt;
    const auto [end, ec] =
        std::from_chars(days_text.data(), days_text.data() + days_text.size(), valid_days);
    // from_chars stops at the first character that does not fit: "30d" gives 30 with `end` at the
    // "d", which the end test refuses. Empty text and numbers too large for an int show in `ec`,
    // while "-1" converts and fails the range test.
    if (ec != std::errc{} || end != days_text.data() + days_text.size() || valid_days < 1 ||
        valid_days > kMaxValidDays) {
        return error(fmt::format("invalid value '{}' for '--valid-days <N>': expected a whole "
                                 "number from 1 to {}",
                                 to_lossy(days_text), kMaxValidDays),
                     usage);
    }
    return std::nullopt;
}

std::variant<RepoCommand, RepoExit> parse_pack(const std::vector<std::string>& args) {
    Pack pack;
    // The default takes the same conversion and range check as a level given by the user, so
    // pack.level is set from this text either way.
    std::string level = "19";
    Option options[] = {{'o', "output", "OUT_DIR", &pack.output_folder},
                        {'l', "level", "LEVEL", &level}};
    auto source = parse_arguments(args, options, "SRC_DIR", kPackUsage, kPackHelp);
    if (auto* exit = std::get_if<RepoExit>(&source)) return std::move(*exit);
    pack.source = std::move(std::get<std::string>(source));
    // The upper limit comes from the zstd library in use. Its negative levels, and 0, are refused
    // by the lower bound of 1.
    const int max_level = ZSTD_maxCLevel();
    const auto [end, ec] = std::from_chars(level.data(), level.data() + level.size(), pack.level);
    if (ec != std::errc{} || end != level.data() + level.size() || pack.level < 1 ||
        pack.level > max_level) {
        return error(fmt::format("invalid value '{}' for '--level <LEVEL>': expected a whole "
                                 "number from 1 to {}",
                                 level, max_level),
                     kPackUsage);
    }
    // Only an explicit empty value is refused; without the option the folder keeps the value Pack
    // starts with.
    if (options[0].seen && pack.output_folder.empty()) {
        return error("invalid value '' for '--output <OUT_DIR>': a folder is required", kPackUsage);
    }
    return pack;
}

std::variant<RepoCommand, RepoExit> parse_index(const std::vector<std::string>& args) {
    Index index;
    std::string valid_days;
    // The checks below address these entries by position (0 base-url, 1 output, 2 sign, 3 repo, 4
    // valid-days), so inserting or reordering one means renumbering them.
    Option options[] = {{'u', "base-url", "URL", &index.base_url},
                        {'o', "output", "FILE", &index.output},
                        {'s', "sign", "KEY", &index.sign_key},
                        {'r', "repo", "NAME", &index.repository},
                        {'d', "valid-days", "N", &valid_days}};
    auto folder = parse_arguments(args, options, "REPO_DIR", kIndexUsage, kIndexHelp);
    if (auto* exit = std::get_if<RepoExit>(&folder)) return std::move(*exit);
    index.folder = std::move(std::get<std::string>(folder));
    if (!options[0].seen) {
        return error("the following required arguments were not provided: --base-url <URL>",
                     kIndexUsage);
    }
    // vesk fetches over http and https only, and the address goes into JSON text.
    const std::string_view url = index.base_url;
    if (!is_valid(url) || !(url.starts_with("http://") || url.starts_with("https://")) ||
        url.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
        return error(fmt::format("invalid value '{}' for '--base-url <URL>': expected an "
                                 "http:// or https:// address",
                                 to_lossy(url)),
                     kIndexUsage);
    }
    if (options[1].seen && index.output.empty()) {
        return error("invalid value '' for '--output <FILE>': a file name is required",
                     kIndexUsage);
    }
    // Signing options without a key are an error and not silently dropped. When both are given,
    // --repo is the one named.
    if (!options[2].seen && (options[3].seen || options[4].seen)) {
        return error(fmt::format("'{}' can only be used with '--sign <KEY>'",
                                 option_text(options[options[3].seen ? 3 : 4])),
                     kIndexUsage);
    }
    // --repo becomes required only here; without --sign neither the name nor the days are looked
    // at.
    if (options[2].seen) {
        if (auto failed = check_signing(options[3], options[4], valid_days, index.repository,
                                        index.valid_days, kIndexUsage)) {
            return std::move(*failed);
        }
    }
    return index;
}

std::variant<RepoCommand, RepoExit> parse_keygen(const std::vector<std::string>& args) {
    Keygen keygen;
    Option options[] = {{'o', "output", "PREFIX", &keygen.prefix}};
    // On success this holds an empty string nobody needs; the call is made for the option and for
    // a possible exit.
    auto none = parse_arguments(args, options, "", kKeygenUsage, kKeygenHelp);
    if (auto* exit = std::get_if<RepoExit>(&none)) return std::move(*exit);
    if (!options[0].seen) {
        return error("the following required arguments were not provided: --output <PREFIX>",
                     kKeygenUsage);
    }
    // "--output=" passes the `seen` test above with an empty prefix, so it needs a check of its
    // own.
    if (keygen.prefix.empty()) {
        return error("invalid value '' for '--output <PREFIX>': a path is required", kKeygenUsage);
    }
    return keygen;
}

std::variant<RepoCommand, RepoExit> parse_sign(const std::vector<std::string>& args) {
    Sign sign;
    std::string valid_days;
    Option options[] = {{'k', "key", "KEY", &sign.key},
                        {'r', "repo", "NAME", &sign.repository},
                        {'d', "valid-days", "N", &valid_days}};
    // A missing INDEX is reported before a missing --key, because parse_arguments returns first.
    auto index = parse_arguments(args, options, "INDEX", kSignUsage, kSignHelp);
    if (auto* exit = std::get_if<RepoExit>(&index)) return std::move(*exit);
    sign.index = std::move(std::get<std::string>(index));
    if (!options[0].seen) {
        return error("the following required arguments were not provided: --key <KEY>", kSignUsage);
    }
    // Unlike in parse_index this runs unconditionally, so --repo is required for every `sign`.
    if (auto failed = check_signing(options[1], options[2], valid_days, sign.repository,
                                    sign.valid_days, kSignUsage)) {
        return std::move(*failed);
    }
    return sign;
}

std::variant<RepoCommand, RepoExit> parse_chunks(const std::vector<std::string>& args) {
    // With no options in the table take_option matches nothing, so a word starting with "-" is
    // unexpected unless it asks for help, is "--" or a lone "-", or follows "--".
    auto index = parse_arguments(args, {}, "INDEX", kChunksUsage, kChunksHelp);
    if (auto* exit = std::get_if<RepoExit>(&index)) return std::move(*exit);
    return Chunks{std::move(std::get<std::string>(index))};
}

// An unknown name gives an empty view, which parse_help takes as "no such subcommand"; a known one
// therefore needs a text that is not empty.
std::string_view help_of(std::string_view name) {
    if (name == "pack") return kPackHelp;
    if (name == "index") return kIndexHelp;
    if (name == "keygen") return kKeygenHelp;
    if (name == "sign") return kSignHelp;
    if (name == "chunks") return kChunksHelp;
    return {};
}

RepoExit parse_help(const std::vector<std::string>& args) {
    // args[0] is the word "help" itself, so "help" and "help help" both print the top-level text.
    if (args.size() == 1 || (args.size() == 2 && args[1] == "help")) {
        return RepoExit{std::string(kTopHelp), true, 0};
    }
    // "help help" alone has returned above, so at least three words are left and args[2] exists.
    if (args[1] == "help") return unexpected(args[2], kHelpUsage);
    const std::string_view help = help_of(args[1]);
    if (help.empty()) {
        return error(fmt::format("unrecognized subcommand '{}'", to_lossy(args[1])), kHelpUsage);
    }
    // Extra words are refused only after the name is known: "help foo bar" complains about "foo",
    // "help pack bar" about "bar".
    if (args.size() > 2) return unexpected(args[2], kHelpUsage);
    return RepoExit{std::string(help), true, 0};
}

}  // namespace

std::variant<RepoCommand, RepoExit> parse_repo_cli(const std::vector<std::string>& args) {
    // A bare call shows the same text as --help, but as a failure with code 2.
    if (args.empty()) return RepoExit{std::string(kTopHelp), false, 2};
    const std::string& first = args.front();
    // Folder and file arguments are any bytes, as file names are; only words are checked.
    if (!is_valid(first)) {
        return error("invalid UTF-8 was detected in one or more arguments", kTopUsage);
    }
    // Help and version are decided by the first word alone; whatever follows it is ignored.
    if (is_help(first)) return RepoExit{std::string(kTopHelp), true, 0};
    if (first == "-V" || first == "--version") return RepoExit{std::string(kVersion), true, 0};
    if (first == "help") return parse_help(args);
    if (first == "pack") return parse_pack(args);
    if (first == "index") return parse_index(args);
    if (first == "keygen") return parse_keygen(args);
    if (first == "sign") return parse_sign(args);
    if (first == "chunks") return parse_chunks(args);
    // An unknown word starting with "-" is worded as an argument, any other as a subcommand. The
    // latter is quoted without to_lossy, since `first` has passed is_valid.
    if (first.starts_with('-')) return unexpected(first, kTopUsage);
    return error(fmt::format("unrecognized subcommand '{}'", first), kTopUsage);
}

Result<std::optional<std::int64_t>> parse_source_date_epoch(const char* value) {
    // Unset and empty both succeed with an empty optional, which differs from "0", a valid time
    // that yields 0.
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string_view text = value;
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text has to be a number: "12x" stops at the "x", and " 12" fails at once because
    // from_chars skips no blanks. A value beyond 64 bits shows in `ec`, and "-5" converts but is
    // refused by its sign.
    if (ec != std::errc{} || end != text.data() + text.size() || seconds < 0) {
        return fail(fmt::format("SOURCE_DATE_EPOCH must be a whole number of seconds, not `{}`",
                                to_lossy(text)));
    }
    return seconds;
}

}  // namespace vesk::repo
