/*
 * Turns the words of a command line into a typed command (Cli) or an Exit with the text to print
 * and the exit status. parse checks the words as UTF-8, takes the root option out of them and
 * passes the rest to parse_command, which looks the subcommand up in kSubcommands. parse_words
 * then sorts the remaining words into values and flags as that table row allows, and to_command
 * builds the command from them. Help texts and command_grammar read the same table. Several flags
 * are read by their index, so the order within the flag arrays is part of the logic.
 */
#include "main/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <string_view>

#include "base/utf8.hpp"

namespace vesk::main {
namespace {

constexpr std::string_view kDescription = "Tallmer package manager for Velmora Linux";
constexpr std::string_view kVersion = "vesk 1.1.0\n";

constexpr std::string_view kTopHelp =
    "Usage: vesk <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  add      \n"
    "  update   \n"
    "  upgrade  \n"
    "  remove   \n"
    "  list     List installed packages\n"
    "  info     Show what is known about packages\n"
    "  files    List the files of installed packages\n"
    "  owner    Show which installed packages own paths\n"
    "  search   Search the available packages by name\n"
    "  lock     Print the installed packages as a lock file\n"
    "  check    Check installed files against what their packages placed\n"
    "  why      Show why an installed package is installed\n"
    "  tree     Show the dependency tree of a package\n"
    "  history  Show the runs that changed the system\n"
    "  completion  Print the completion script of a shell\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -r, --root <DIR>  Manage the system installed in DIR instead of /\n"
    "  -h, --help        Print help\n"
    "  -V, --version     Print version\n";

struct Flag {
    // Matched by parse_option, which never reads a value after a short flag; the flags here that
    // take a value have no short name.
    char short_name;  // '\0' when it has none
    // Written without the leading dashes, which the parser and the error texts add.
    std::string_view long_name;
    // The name of the value it takes ("<FILE>"), empty when it takes none.
    std::string_view value_name = {};
    // Given, it stands in for the subcommand's values: the two are not given together.
    bool replaces_values = false;
    // take_flag_value checks for digits alone and sets no upper limit; a number too large for its
    // type is caught later, in to_tree.
    bool whole_number = false;  // its value is a whole number
    Completes completes = Completes::nothing;  // what its value completes to
    std::string_view about = {};
};

// One row of the command table. The spelling of `values` is also its grammar: a closing "..."
// allows several words, an opening "[" lets them be left out, and an empty text forbids them. So
// "<NAME>" takes exactly one word, "[ID]" none or one, and "[PACKAGES]..." any number.
struct Subcommand {
    std::string_view name;
    std::string_view usage;
    std::string_view about;  // the first lines of its help; the first four commands have none
    std::string_view help_body;
    std::string_view values;  // the required values' name, empty when it takes none
    std::span<const Flag> flags;
    // An index into `flags`, with -1 for none. For remove it is 0, which is --orphans.
    int waiving_flag = -1;  // the flag that makes the values optional, when one does
    Completes completes = Completes::nothing;  // what its values complete to
};

constexpr std::string_view kJsonAbout = "Print one JSON document in place of the text";
// to_command reads these by position: 0 is force, 1 is dry-run and 2 is locked, whose file is in
// flag_values[2]. Another order would change what the flags do without any compile error.
constexpr Flag kAddFlags[] = {
    {'f', "force", {}, false, false, Completes::nothing, "Install again what is installed"},
    {'n', "dry-run", {}, false, false, Completes::nothing, "Print what would be installed"},
    {'\0', "locked", "<FILE>", true, false, Completes::files, "Install a lock file"}};
// to_remove reads index 0 as orphans and 1 as dry-run, and the waiving_flag of the remove row also
// points at index 0.
constexpr Flag kRemoveFlags[] = {
    {'\0', "orphans", {}, false, false, Completes::nothing, "Remove what nothing needs"},
    {'n', "dry-run", {}, false, false, Completes::nothing, "With --orphans, print only"}};
// to_command takes index 0 as the upgradable filter and index 1 as the orphans filter.
constexpr Flag kListFlags[] = {
    {'\0', "upgradable", {}, false, false, Completes::nothing, "Only the upgradable ones"},
    {'\0', "orphans", {}, false, false, Completes::nothing, "Only unneeded dependencies"},
    {'\0', "json", {}, false, false, Completes::nothing, kJsonAbout}};
// Index 0 is read as quiet by to_command.
constexpr Flag kCheckFlags[] = {
    {'q', "quiet", {}, false, false, Completes::nothing, "Print the differences only"},
    {'\0', "json", {}, false, false, Completes::nothing, kJsonAbout}};
// Shared by the subcommands whose one flag is --json. to_command looks that flag up by name, since
// its index differs from list to list.
constexpr Flag kJsonFlags[] = {{'\0', "json", {}, false, false, Completes::nothing, kJsonAbout}};
// --depth must stay at index 1: to_tree asks by name whether it was given but reads its text from
// flag_values[1].
constexpr Flag kTreeFlags[] = {
    {'\0', "reverse", {}, false, false, Completes::nothing, "Show what depends on it"},
    {'\0', "depth", "<N>", false, true, Completes::nothing, "Show N levels below it"},
    {'\0', "dot", {}, false, false, Completes::nothing, "Print the graph in the dot language"}};

constexpr std::string_view kPackagesBody =
    "Arguments:\n  <PACKAGES>...  \n\nOptions:\n"
    "      --json  Print one JSON document in place of the text\n"
    "  -h, --help  Print help\n";

// The help texts are written out by hand beside the flag arrays, so a changed flag has to be
// changed in both. A new row also needs a branch in to_command, where a name that matches no
// branch ends up as list.
constexpr Subcommand kSubcommands[] = {
    {"add", "vesk add [OPTIONS] <PACKAGES>...", "",
     "Arguments:\n  <PACKAGES>...  \n\nOptions:\n  -f, --force          \n"
     "  -n, --dry-run        Print what would be installed, and stop\n"
     "      --locked <FILE>  Install exactly the packages of a lock file, in place of "
     "PACKAGES\n"
     "  -h, --help           Print help\n",
     "<PACKAGES>...", kAddFlags, -1, Completes::archives},
    {"update", "vesk update", "", "Options:\n  -h, --help  Print help\n", "", {}},
    {"upgrade", "vesk upgrade", "", "Options:\n  -h, --help  Print help\n", "", {}},
    {"remove", "vesk remove [OPTIONS] <PACKAGES>...", "",
     "Arguments:\n  <PACKAGES>...  \n\nOptions:\n"
     "      --orphans  Remove what nothing needs any more, instead of named packages\n"
     "  -n, --dry-run  With --orphans, print what would be removed, and stop\n"
     "  -h, --help     Print help\n",
     "<PACKAGES>...", kRemoveFlags, 0, Completes::installed},
    {"list", "vesk list [OPTIONS]", "List installed packages",
     "Options:\n      --upgradable  Only those with another version available\n"
     "      --orphans     Only dependencies that no installed package needs\n"
     "      --json        Print one JSON document in place of the text\n"
     "  -h, --help        Print help\n",
     "", kListFlags},
    {"info",
     "vesk info <PACKAGES>...",
     "Show what is known about packages",
     kPackagesBody,
     "<PACKAGES>...",
     kJsonFlags, -1, Completes::known},
    {"files",
     "vesk files <PACKAGES>...",
     "List the files of installed packages",
     kPackagesBody,
     "<PACKAGES>...",
     kJsonFlags, -1, Completes::installed},
    {"owner",
     "vesk owner <PATHS>...",
     "Show which installed packages own paths",
     "Arguments:\n  <PATHS>...  \n\nOptions:\n"
     "      --json  Print one JSON document in place of the text\n"
     "  -h, --help  Print help\n",
     "<PATHS>...",
     kJsonFlags, -1, Completes::files},
    {"search",
     "vesk search <TERMS>...",
     "Search the available packages by name",
     "Arguments:\n  <TERMS>...  \n\nOptions:\n"
     "      --json  Print one JSON document in place of the text\n"
     "  -h, --help  Print help\n",
     "<TERMS>...",
     kJsonFlags},
    {"lock",
     "vesk lock",
     "Print the installed packages as a lock file",
     "Options:\n      --json  Print one JSON document in place of the text\n"
     "  -h, --help  Print help\n",
     "",
     kJsonFlags},
    {"check", "vesk check [OPTIONS] [PACKAGES]...",
     "Check installed files against what their packages placed",
     "Arguments:\n  [PACKAGES]...  Only these packages (default: every installed one)\n\n"
     "Options:\n  -q, --quiet  Print the differences only, without the summary\n"
     "      --json   Print one JSON document in place of the text\n"
     "  -h, --help   Print help\n",
     "[PACKAGES]...", kCheckFlags, -1, Completes::installed},
    {"why", "vesk why [OPTIONS] <NAME>", "Show why an installed package is installed",
     "Arguments:\n  <NAME>  \n\nOptions:\n"
     "      --json  Print one JSON document in place of the text\n"
     "  -h, --help  Print help\n",
     "<NAME>", kJsonFlags, -1, Completes::installed},
    {"tree", "vesk tree [OPTIONS] <NAME>", "Show the dependency tree of a package",
     "Arguments:\n  <NAME>  \n\nOptions:\n"
     "      --reverse    Show what depends on it among installed packages\n"
     "      --depth <N>  Show N levels below it (1: its direct dependencies)\n"
     "      --dot        Print the graph in the dot language\n"
     "  -h, --help       Print help\n",
     "<NAME>", kTreeFlags, -1, Completes::known},
    {"history", "vesk history [OPTIONS] [ID]", "Show the runs that changed the system",
     "Arguments:\n  [ID]  One run, with what it did to each package\n\nOptions:\n"
     "      --json  Print one JSON document in place of the text\n"
     "  -h, --help  Print help\n",
     "[ID]", kJsonFlags},
    {"completion", "vesk completion <SHELL>", "Print the completion script of a shell",
     "Arguments:\n  <SHELL>  [possible values: bash, zsh, fish]\n\nOptions:\n"
     "  -h, --help  Print help\n",
     "<SHELL>", {}, -1, Completes::shells},
};

constexpr std::string_view kTopUsage = "vesk <COMMAND>";
constexpr std::string_view kHelpUsage = "vesk help [COMMAND]";

std::string top_help() { return fmt::format("{}\n\n{}", kDescription, kTopHelp); }

// The root option is added here for each subcommand, because take_root accepts it anywhere and no
// row lists it. An empty `about` drops its paragraph, so that the help starts at "Usage:".
std::string sub_help(const Subcommand& sub) {
    const std::string about = sub.about.empty() ? "" : fmt::format("{}\n\n", sub.about);
    return fmt::format(
        "{}Usage: {}\n\n{}\nGlobal options:\n  -r, --root <DIR>  Manage the "
        "system installed in DIR instead of /\n",
        about, sub.usage, sub.help_body);
}

// Errors made here carry false and status 2, while help that was asked for carries true and status
// 0.
Exit error(std::string_view problem, std::string_view usage) {
    return Exit{fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                            problem, usage),
                false, 2};
}

Exit unexpected(std::string_view arg, std::string_view usage) {
    return error(fmt::format("unexpected argument '{}' found", arg), usage);
}

// The pointer refers to the static table and so stays valid for the whole run; nullptr means that
// the name is unknown.
const Subcommand* find_subcommand(std::string_view name) {
    for (const auto& sub : kSubcommands) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Signs and the empty text are refused, so "+5" and "-1" are no whole numbers here.
bool is_whole_number(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The words after a subcommand: its values in order, which of its flags were given, and the
// value of each given flag that takes one.
struct Words {
    std::vector<std::string> values;
    // Has one element for each entry of the subcommand's `flags`, at the same index.
    std::vector<bool> given;
    // Indexed like `given`. An empty text means that no value was given, since take_flag_value
    // refuses empty ones.
    std::vector<std::string> flag_values;
};

// How an error names a flag: "'--locked <FILE>'" for one with a value, else "'--force'".
std::string flag_text(const Flag& flag) {
    if (flag.value_name.empty()) return fmt::format("'--{}'", flag.long_name);
    return fmt::format("'--{} {}'", flag.long_name, flag.value_name);
}

// Marks flag `index` as given; a second occurrence is an error.
std::optional<Exit> give(const Subcommand& sub, Words& words, std::size_t index) {
    // All ways of writing a flag end up here, so "-f --force" and "-ff" are refused just like
    // "--force --force".
    if (words.given[index]) {
        return error(fmt::format("the argument {} cannot be used multiple times",
                                 flag_text(sub.flags[index])),
                     sub.usage);
    }
    words.given[index] = true;
    return std::nullopt;
}

// One word that starts with "-": a long flag, or one or more short flags ("-fn").
std::optional<Exit> parse_option(const Subcommand& sub, Words& words, const std::string& arg) {
    if (arg.starts_with("--")) {
        const std::string_view text = std::string_view(arg).substr(2);
        for (std::size_t i = 0; i < sub.flags.size(); ++i) {
            const std::string_view name = sub.flags[i].long_name;
            // Flags with a value were already tried by take_flag_value, which parse_words calls
            // first.
            if (!sub.flags[i].value_name.empty()) continue;
            if (text == name) return give(sub, words, i);
            // Tells a known flag with a needless value from an unknown flag: "--force=yes" is
            // reported as the unexpected value 'yes' for '--force', while "--forceful" is an
            // unexpected argument.
            if (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=') {
                return error(fmt::format("unexpected value '{}' for '--{}' found; no more were "
                                         "expected",
                                         text.substr(name.size() + 1), name),
                             sub.usage);
            }
        }
        return unexpected(arg, sub.usage);
    }
    // Each letter is a flag of its own, so "-fn" gives force and then dry-run.
    for (std::size_t at = 1; at < arg.size(); ++at) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < sub.flags.size(); ++i) {
            if (sub.flags[i].short_name != '\0' && sub.flags[i].short_name == arg[at]) found = i;
        }
        // An unknown first letter blames the whole word, a later one only itself: for add, "-xf"
        // is reported as '-xf' but "-fx" as '-x'.
        if (!found) return unexpected(at == 1 ? arg : fmt::format("-{}", arg[at]), sub.usage);
        if (auto problem = give(sub, words, *found)) return problem;
    }
    return std::nullopt;
}

// "--NAME VALUE" or "--NAME=VALUE" at `at` for a flag that takes a value: the number of
// words it used (0 when `args[at]` is no such flag), or the Exit for a misuse.
std::variant<std::size_t, Exit> take_flag_value(const Subcommand& sub, Words& words,
                                                const std::vector<std::string>& args,
                                                std::size_t at) {
    const std::string& arg = args[at];
    for (std::size_t i = 0; i < sub.flags.size(); ++i) {
        const Flag& flag = sub.flags[i];
        if (flag.value_name.empty()) continue;
        const std::string whole = fmt::format("--{}", flag.long_name);
        std::optional<std::string> value;
        std::size_t used = 1;
        // The "=" belongs to the comparison, so that "--depth=2" gives "2" while "--depths=2" does
        // not match and is left to parse_option.
        if (arg.starts_with(whole + "=")) {
            value = arg.substr(whole.size() + 1);
        } else if (arg == whole) {
            // A following word that starts with "-" is taken for an option, not for the value:
            // "--locked --force" lacks its file. A lone "-" is accepted, and "--locked=-x" can
            // still pass a value with a leading dash.
            if (at + 1 < args.size() && (!args[at + 1].starts_with('-') || args[at + 1] == "-")) {
                value = args[at + 1];
                used = 2;
            }
        } else {
            continue;
        }
        // Covers a missing next word as well as "--depth=" and an empty word after the flag.
        if (!value || value->empty()) {
            return error(
                fmt::format("a value is required for {} but none was supplied", flag_text(flag)),
                sub.usage);
        }
        if (flag.whole_number && !is_whole_number(*value)) {
            return error(fmt::format("invalid value '{}' for {}: not a whole number", *value,
                                     flag_text(flag)),
                         sub.usage);
        }
        // The flag is marked only after its value has passed the checks, so a repeated flag with a
        // bad value is reported for the value.
        if (auto problem = give(sub, words, i)) return *problem;
        words.flag_values[i] = std::move(*value);
        return used;
    }
    // Zero sends the caller on to parse_option; a match always uses at least one word.
    return std::size_t{0};
}

// The flag that stands in for the values that was given, if any.
std::optional<std::size_t> given_value_flag(const Subcommand& sub, const Words& words) {
    for (std::size_t i = 0; i < sub.flags.size(); ++i) {
        if (sub.flags[i].replaces_values && words.given[i]) return i;
    }
    return std::nullopt;
}

// Reads the words after args[0], the subcommand itself, from left to right, and the first problem
// ends the run. Rules that depend on the whole line, such as missing values, are checked after the
// loop.
std::variant<Words, Exit> parse_words(const Subcommand& sub, const std::vector<std::string>& args) {
    Words words{
        {}, std::vector<bool>(sub.flags.size(), false), std::vector<std::string>(sub.flags.size())};
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is a value, and after "--" so is every word, including a second "--".
        if (!options_done && arg.starts_with('-') && arg != "-") {
            // Help is answered as soon as it is reached, so "add -h --bad" prints the help while
            // "add --bad -h" reports '--bad'.
            if (is_help(arg)) return Exit{sub_help(sub), true, 0};
            // Where no values are taken there is nothing for "--" to introduce: "update --" goes
            // on to parse_option and is reported as unexpected.
            if (arg == "--" && !sub.values.empty()) {
                options_done = true;
                continue;
            }
            auto taken = take_flag_value(sub, words, args, i);
            if (auto* exit = std::get_if<Exit>(&taken)) return std::move(*exit);
            if (const std::size_t used = std::get<std::size_t>(taken); used > 0) {
                // The loop adds one itself, so "--depth 2", which used two words, moves `i` on by
                // only one here.
                i += used - 1;
                continue;
            }
            if (auto problem = parse_option(sub, words, arg)) return *problem;
            continue;
        }
        if (sub.values.empty()) return unexpected(arg, sub.usage);
        // Values not written "NAME..." are one word.
        if (!sub.values.ends_with("...") && !words.values.empty()) {
            return unexpected(arg, sub.usage);
        }
        words.values.push_back(arg);
    }
    // This must come before the test for missing values: "add --locked FILE" rightly has none and
    // would be refused there.
    if (auto flag = given_value_flag(sub, words)) {
        if (words.values.empty()) return words;
        return error(fmt::format("the argument {} cannot be used with '{}'",
                                 flag_text(sub.flags[*flag]), sub.values),
                     sub.usage);
    }
    // Waiving only makes the values optional. That "remove --orphans" refuses any values given
    // with it is settled in to_remove.
    const bool waived = sub.waiving_flag >= 0 && words.given[sub.waiving_flag];
    // Values written "[NAME]..." may be left out.
    if (!sub.values.empty() && !sub.values.starts_with('[') && words.values.empty() && !waived) {
        return error(
            fmt::format("the following required arguments were not provided: {}", sub.values),
            sub.usage);
    }
    return words;
}

// A parsed command without a root yet. Built in steps rather than as one aggregate, which
// g++ 12 misreads as leaving the root uninitialised.
std::variant<Cli, Exit> as_cli(CliCommand command) {
    // Only the command is set here; parse fills in the root and the arguments once the whole line
    // has been accepted.
    Cli cli;
    cli.command = std::move(command);
    return cli;
}

std::variant<Cli, Exit> to_remove(const Subcommand& sub, std::vector<std::string> values,
                                  const std::vector<bool>& given) {
    const bool orphans = given[0];
    const bool dry_run = given[1];
    // parse_words lets "remove --orphans foo" through, so the clash is caught here.
    if (orphans && !values.empty()) {
        return error("the argument '--orphans' cannot be used with '<PACKAGES>...'", sub.usage);
    }
    // A Remove with dry_run set therefore always has orphans set too, and "remove -n foo" is an
    // error. A plain "remove -n" fails earlier, in parse_words, for its missing packages.
    if (dry_run && !orphans) {
        return error("the argument '--dry-run' requires '--orphans'", sub.usage);
    }
    return as_cli(Remove{std::move(values), orphans, dry_run});
}

// Whether the flag `long_name` of `sub` was given.
bool given(const Subcommand& sub, const Words& words, std::string_view long_name) {
    // A name the subcommand does not have counts as not given, which lets to_command ask for
    // "json" before it knows the subcommand.
    for (std::size_t i = 0; i < sub.flags.size(); ++i) {
        if (sub.flags[i].long_name == long_name) return words.given[i];
    }
    return false;
}

std::variant<Cli, Exit> to_tree(const Subcommand& sub, Words words) {
    // front() relies on parse_words, which returns Words for "<NAME>" only with exactly one value.
    // Moving that text out leaves the flags in `words` intact for the lines below.
    Tree tree{std::move(words.values.front()), given(sub, words, "reverse"), std::nullopt,
              given(sub, words, "dot")};
    if (given(sub, words, "depth")) {
        unsigned depth = 0;
        const std::string& text = words.flag_values[1];
        // take_flag_value has already made sure of digits only, so what can still fail is the
        // range: 4294967296 does not fit a 32-bit unsigned. Zero is accepted.
        const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), depth);
        if (problem != std::errc{} || end != text.data() + text.size()) {
            return error(fmt::format("invalid value '{}' for '--depth <N>': too large", text),
                         sub.usage);
        }
        tree.depth = depth;
    }
    return as_cli(std::move(tree));
}

std::variant<Cli, Exit> to_completion(const Subcommand& sub, const std::string& shell) {
    // The names are matched exactly, so "Bash" is refused. The possible values are also spelled
    // out in the error below and in the completion row's help, and must be kept in step with these
    // lines.
    if (shell == "bash") return as_cli(Completion{Shell::Bash});
    if (shell == "zsh") return as_cli(Completion{Shell::Zsh});
    if (shell == "fish") return as_cli(Completion{Shell::Fish});
    return error(fmt::format("invalid value '{}' for '<SHELL>'\n  [possible values: bash, zsh, "
                             "fish]",
                             shell),
                 sub.usage);
}

std::variant<Cli, Exit> to_history(const Subcommand& sub, std::vector<std::string> values,
                                   bool json) {
    History history{std::nullopt, json};
    if (!values.empty()) {
        // Eighteen digits reach at most 999999999999999999, which fits a long long, so std::stoll
        // below cannot throw for its range. Leading zeros count too: a 1 written with eighteen
        // zeros before it is refused.
        if (!is_whole_number(values.front()) || values.front().size() > 18) {
            return error(fmt::format("invalid value '{}' for '[ID]': a run's number is expected",
                                     values.front()),
                         sub.usage);
        }
        history.id = std::stoll(values.front());
    }
    return as_cli(std::move(history));
}

// Picks the command by the subcommand's name. The words have passed parse_words, so their number
// fits the table row; what is checked here are flags that exclude each other and values with a
// form of their own.
std::variant<Cli, Exit> to_command(const Subcommand& sub, Words words) {
    const bool json = given(sub, words, "json");
    if (sub.name == "tree") return to_tree(sub, std::move(words));
    if (sub.name == "completion") return to_completion(sub, words.values.front());
    // Only the values are moved out; `given` and `flag_values` are still read below.
    auto values = std::move(words.values);
    // "<NAME>" guarantees one value here, as it does for tree and completion above.
    if (sub.name == "why") return as_cli(Why{std::move(values.front()), json});
    if (sub.name == "history") return to_history(sub, std::move(values), json);
    if (sub.name == "add") {
        std::optional<std::string> locked;
        if (words.given[2]) locked = std::move(words.flag_values[2]);
        // Force re-installs what is installed already; a lock keeps what matches it.
        if (locked && words.given[0]) {
            return error("the argument '--locked <FILE>' cannot be used with '--force'", sub.usage);
        }
        return as_cli(Add{std::move(values), words.given[0], words.given[1], std::move(locked)});
    }
    if (sub.name == "lock") return as_cli(Lock{json});
    if (sub.name == "update") return as_cli(Update{});
    if (sub.name == "upgrade") return as_cli(Upgrade{});
    if (sub.name == "remove") return to_remove(sub, std::move(values), words.given);
    if (sub.name == "info") return as_cli(Info{std::move(values), json});
    if (sub.name == "files") return as_cli(Files{std::move(values), json});
    if (sub.name == "owner") return as_cli(Owner{std::move(values), json});
    if (sub.name == "search") return as_cli(Search{std::move(values), json});
    if (sub.name == "check") return as_cli(Check{std::move(values), words.given[0], json});
    // Only list is left at this point. Its two filters exclude each other because a List carries a
    // single ListFilter.
    if (words.given[0] && words.given[1]) {
        return error("the argument '--upgradable' cannot be used with '--orphans'", sub.usage);
    }
    if (words.given[0]) return as_cli(List{ListFilter::Upgradable, json});
    if (words.given[1]) return as_cli(List{ListFilter::Orphans, json});
    return as_cli(List{ListFilter::All, json});
}

// Here args[0] is "help" itself, so the subcommand asked about is args[1] and any third word is
// one too many.
Exit parse_help(const std::vector<std::string>& args) {
    if (args.size() == 1) return Exit{top_help(), true, 0};
    // "help" has no row in kSubcommands, so "help help" is answered here instead of being reported
    // as an unrecognized subcommand.
    if (args[1] == "help") {
        return args.size() == 2 ? Exit{top_help(), true, 0} : unexpected(args[2], kHelpUsage);
    }
    const Subcommand* sub = find_subcommand(args[1]);
    if (sub == nullptr) {
        return error(fmt::format("unrecognized subcommand '{}'", args[1]), kHelpUsage);
    }
    if (args.size() > 2) return unexpected(args[2], kHelpUsage);
    return Exit{sub_help(*sub), true, 0};
}

// The usage line for an error about the word at `at`: the subcommand's once one was named.
std::string_view usage_before(const std::vector<std::string>& args, std::size_t at) {
    for (std::size_t i = 0; i < at; ++i) {
        if (args[i] == "--root" || args[i] == "-r") {
            ++i;  // its value is no subcommand
            continue;
        }
        if (args[i].starts_with('-')) continue;
        if (const Subcommand* sub = find_subcommand(args[i])) return sub->usage;
        return kTopUsage;
    }
    return kTopUsage;
}

// Takes "--root DIR", "--root=DIR" and "-r DIR" out of the words, wherever they stand (before
// or after the subcommand, but not after "--"): the root, or the Exit for a misuse.
std::variant<std::optional<std::string>, Exit> take_root(std::vector<std::string>& args) {
    std::optional<std::string> root;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The "--" is copied along with everything after it, since parse_words still needs it to
        // end the options. In "add -- --root", the last word thus stays a value.
        if (arg == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        std::optional<std::string> value;
        if (arg.starts_with("--root=")) {
            // Seven is the length of "--root=".
            value = arg.substr(7);
        } else if (arg == "--root" || arg == "-r") {
            // As in take_flag_value, a word with a leading dash is no value unless it is "-"
            // alone; "--root=-dir" still passes such a name.
            if (i + 1 == args.size() || (args[i + 1].starts_with('-') && args[i + 1] != "-")) {
                return error("a value is required for '--root <DIR>' but none was supplied",
                             usage_before(args, i));
            }
            // Moves past the value as well, so that it is not taken for a subcommand or a package.
            value = args[++i];
        } else {
            rest.push_back(arg);
            continue;
        }
        if (root) {
            return error("the argument '--root <DIR>' cannot be used multiple times",
                         usage_before(args, i));
        }
        // Catches "--root=" and an empty word after the option, so a root that is set is never
        // empty.
        if (value->empty()) {
            return error("a value is required for '--root <DIR>' but none was supplied",
                         usage_before(args, i));
        }
        root = std::move(*value);
    }
    // The caller's words are replaced only when no misuse was found; on an error they stay as they
    // were.
    args = std::move(rest);
    return root;
}

std::variant<Cli, Exit> parse_command(const std::vector<std::string>& args) {
    // Also reached by "--root DIR" on its own, as those words are gone by now. The help is the
    // same as for "--help", but with status 2, because no command was given.
    if (args.empty()) return Exit{top_help(), false, 2};
    const std::string& first = args.front();
    // Only the first word is looked at here: a later "-h" is handled by parse_words, and a later
    // "--version" is an unexpected argument.
    if (is_help(first)) return Exit{top_help(), true, 0};
    if (first == "-V" || first == "--version") return Exit{std::string(kVersion), true, 0};
    if (first == "help") return parse_help(args);
    const Subcommand* sub = find_subcommand(first);
    if (sub == nullptr) {
        // A leading dash suggests a mistyped option, so the error speaks of an argument and not of
        // a subcommand.
        if (first.starts_with('-')) return unexpected(first, kTopUsage);
        return error(fmt::format("unrecognized subcommand '{}'", first), kTopUsage);
    }
    auto words = parse_words(*sub, args);
    if (auto* exit = std::get_if<Exit>(&words)) return std::move(*exit);
    return to_command(*sub, std::move(std::get<Words>(words)));
}

}  // namespace

// Add and Remove count as read-only just in a dry run, Update and Upgrade not at all. Any other
// command is read-only by default, so a new one that changes the system must be named here.
bool is_read_only(const CliCommand& command) {
    if (const auto* add = std::get_if<Add>(&command)) return add->dry_run;
    if (const auto* remove = std::get_if<Remove>(&command)) return remove->dry_run;
    return !std::holds_alternative<Update>(command) && !std::holds_alternative<Upgrade>(command) &&
           !std::holds_alternative<Remove>(command);
}

std::variant<Cli, Exit> parse(const std::vector<std::string>& args) {
    // Runs before any other parsing, because later errors and commands carry the words on as text.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_valid(args[i])) {
            // A bad word after a known subcommand belongs to that subcommand's usage.
            std::string_view usage = kTopUsage;
            if (i > 0 && args[0] == "help") usage = kHelpUsage;
            // The position matters: a bad word at 0 cannot name a subcommand, and with "--root"
            // first the usage stays the top one, as only args[0] is looked up.
            if (const Subcommand* sub = find_subcommand(args[0]); i > 0 && sub != nullptr) {
                usage = sub->usage;
            }
            return error("invalid UTF-8 was detected in one or more arguments", usage);
        }
    }
    // take_root edits its argument, so it gets a copy.
    std::vector<std::string> words = args;
    auto root = take_root(words);
    if (auto* exit = std::get_if<Exit>(&root)) return std::move(*exit);
    auto parsed = parse_command(words);
    if (auto* cli = std::get_if<Cli>(&parsed)) {
        cli->root = std::get<0>(std::move(root));
        // These are the subcommand and its words with the root option taken out. They are moved
        // only now because parse_command had to read them first.
        cli->arguments = std::move(words);
    }
    return parsed;
}

// Describes the command line from the same table the parser uses, so that both agree on names and
// flags.
std::vector<CommandGrammar> command_grammar() {
    // No flag array lists help, since parse_words answers it before looking at the flags, so it is
    // added to each command here.
    constexpr OptionGrammar help{'h', "help", false, Completes::nothing, "Print help"};
    std::vector<CommandGrammar> commands;
    for (const auto& sub : kSubcommands) {
        // The last member is true when a single word is taken at most, as for "<NAME>" and "[ID]",
        // and false for "<PACKAGES>..." or no values.
        CommandGrammar command{sub.name, sub.about, {}, sub.completes,
                               !sub.values.empty() && !sub.values.ends_with("...")};
        for (const auto& flag : sub.flags) {
            command.options.push_back({flag.short_name, flag.long_name, !flag.value_name.empty(),
                                       flag.completes, flag.about});
        }
        command.options.push_back(help);
        commands.push_back(std::move(command));
    }
    // parse_help handles this command outside the table, so its entry is written by hand.
    commands.push_back({"help", "Print the help of the given subcommand", {}, Completes::commands,
                        true});
    return commands;
}

// Kept by hand in step with take_root, which accepts the root option, and parse_command, which
// accepts the version option as the first word.
std::vector<OptionGrammar> global_options() {
    return {{'r', "root", true, Completes::folders, "Manage the system installed in DIR"},
            {'h', "help", false, Completes::nothing, "Print help"},
            {'V', "version", false, Completes::nothing, "Print version"}};
}

}  // namespace vesk::main
