#pragma once
// The command-line grammar of vesk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::main {

struct Add {
    std::vector<std::string> packages;
    bool force = false;
    bool dry_run = false;               // resolve and print the plan only
    std::optional<std::string> locked;  // --locked FILE: install a lock file; no packages then
};
struct Update {};
struct Upgrade {};
struct Remove {
    std::vector<std::string> packages;
    bool orphans = false;  // remove what nothing needs, round by round, in place of names
    bool dry_run = false;  // print the names only
};

enum class ListFilter { All, Upgradable, Orphans };
// `json` on a query: one JSON document on standard output in place of the text form.
struct List {
    ListFilter filter = ListFilter::All;
    bool json = false;
};
struct Info {
    std::vector<std::string> packages;
    bool json = false;
};
struct Files {
    std::vector<std::string> packages;
    bool json = false;
};
struct Owner {
    std::vector<std::string> paths;
    bool json = false;
};
struct Search {
    std::vector<std::string> terms;
    bool json = false;
};
struct Lock {
    bool json = false;
};

struct Check {
    std::vector<std::string> packages;  // none: every installed package
    bool quiet = false;                 // no summary line
    bool json = false;
};

struct Why {
    std::string name;
    bool json = false;
};

struct Tree {
    std::string name;
    bool reverse = false;           // what depends on it, in place of what it depends on
    std::optional<unsigned> depth;  // levels shown below the named package; none: all
    bool dot = false;               // the graph in the dot language
};

struct History {
    std::optional<std::int64_t> id;  // one run, with its packages; none: every run
    bool json = false;
};

enum class Shell { Bash, Zsh, Fish };
struct Completion {
    Shell shell = Shell::Bash;
};

using CliCommand = std::variant<Add, Update, Upgrade, Remove, List, Info, Files, Owner, Search,
                                Lock, Check, Why, Tree, History, Completion>;

/// True for the commands that only read: the query commands, `add --dry-run` and
/// `remove --orphans --dry-run`.
bool is_read_only(const CliCommand& command);

struct Cli {
    CliCommand command;
    std::optional<std::string> root = std::nullopt;  // --root DIR as typed
    std::vector<std::string> arguments = {};  // as typed, but for --root: a root's own record
                                              // names what was done to it, not where it was
};

/// What the process does instead of running a command: print `text` on standard output
/// (`to_stdout`) or standard error, then exit with `status`.
struct Exit {
    std::string text;
    bool to_stdout = false;
    int status = 0;
};

/// What a word in some place of the command line completes to.
enum class Completes {
    nothing,
    installed,  // names of installed packages
    available,  // names the repositories offer
    known,      // installed or offered names
    archives,   // offered names, or files when the word is a path
    files,
    folders,
    shells,    // the shells `completion` knows
    commands,  // the subcommands
};

/// One option of the grammar as completion sees it.
struct OptionGrammar {
    char short_name;  // '\0' when it has none
    std::string_view long_name;
    bool takes_value;
    Completes value;  // what its value completes to, when it takes one
    std::string_view about;
};

/// One subcommand of the grammar as completion sees it ("help" included).
struct CommandGrammar {
    std::string_view name;
    std::string_view about;
    std::vector<OptionGrammar> options;  // -h/--help last
    Completes values;                    // what its values complete to
    bool one_value;                      // it takes a single value
};

/// The subcommands in the order of the top help, and the options before any subcommand.
std::vector<CommandGrammar> command_grammar();
std::vector<OptionGrammar> global_options();

/// Parses the arguments after the program name into a Cli, or into an Exit for help,
/// version and command-line errors.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args);

}  // namespace vesk::main
