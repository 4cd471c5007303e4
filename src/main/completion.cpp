/*
 * Writes the bash, zsh and fish completion scripts as text, built from the tables that
 * command_grammar and global_options return, so the option and subcommand lists follow the
 * grammar. Each generator fills a fixed head of shell functions with queries, database paths and
 * option patterns, then appends one piece of shell code per option or subcommand. The C++ side
 * opens no database: the finished script runs the queries through sqlite3 while the user completes
 * a word. A value's kind travels from the grammar through kind_name into the script, where a shell
 * function turns it into names or paths. The helpers share no mutable state, but the order in
 * which text is appended matters, since a shell case takes the first arm that matches.
 */
#include "main/completion.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "system/paths.hpp"

namespace vesk::main {
namespace {

// The scripts paste this between double quotes as one shell word, so a query here must contain no
// double quote, dollar sign, backquote or backslash. The single quotes in kProvidedQuery are
// harmless there. Selecting a single column gives one name per output line, which is how the
// scripts split the result.
constexpr std::string_view kInstalledQuery = "SELECT name FROM packages ORDER BY name";
// DISTINCT matters because a name can have several rows in the cache. The scripts run this query
// and kProvidedQuery in separate sqlite3 calls, so a failure of the second still leaves the names
// from the first.
constexpr std::string_view kAvailableQuery = "SELECT DISTINCT name FROM repo_cache ORDER BY name";
// The names packages provide, which add takes too; a cache without the table answers nothing.
constexpr std::string_view kProvidedQuery =
    "SELECT DISTINCT target_name FROM repo_relations WHERE kind = 'provides'";

// The returned words are a contract with the generated shell code: `_vesk_values` in bash and zsh
// and `__vesk_names` in fish compare their first argument with them. Changing a word here without
// changing those case labels makes that kind complete to nothing.
std::string_view kind_name(Completes completes) {
    // There is no default label, so a compiler that checks switches over enums can warn when a new
    // kind has no word.
    switch (completes) {
        case Completes::installed:
            return "installed";
        case Completes::available:
            return "available";
        case Completes::known:
            return "known";
        case Completes::archives:
            return "archives";
        case Completes::files:
            return "files";
        case Completes::folders:
            return "folders";
        case Completes::shells:
            return "shells";
        case Completes::commands:
            return "commands";
        case Completes::nothing:
            break;
    }
    // In bash this word matches no arm of `_vesk_values`, which leaves the list of names empty; in
    // zsh it reaches the `*` arm, which returns 1.
    return "nothing";
}

// "-f --force" for the options of `options`, in their order.
std::string option_words(const std::vector<OptionGrammar>& options) {
    // Each word is added with a space in front, and the first space is cut at the end. With
    // -f/--force and a --dry-run that has no short name, " -f --force --dry-run" becomes "-f
    // --force --dry-run".
    std::string words;
    for (const auto& option : options) {
        if (option.short_name != '\0') words += fmt::format(" -{}", option.short_name);
        words += fmt::format(" --{}", option.long_name);
    }
    // The empty case needs its own branch because substr(1) on an empty string throws
    // std::out_of_range.
    return words.empty() ? words : words.substr(1);
}

// The subcommands' names, "help" left out unless `with_help`.
std::string command_words(const std::vector<CommandGrammar>& commands, bool with_help) {
    std::string words;
    for (const auto& command : commands) {
        // `help` is offered where a subcommand is expected, but not among the values of kind
        // `commands`.
        if (command.name == "help" && !with_help) continue;
        words += fmt::format(" {}", command.name);
    }
    // At least one name must have been added, since substr(1) throws on an empty string. The
    // scripts mostly use the result unquoted, so the names must be plain words without blanks or
    // shell special characters.
    return words.substr(1);
}

// The options, of any subcommand or none, that take a value: the words a value follows.
std::vector<std::string> value_options(const std::vector<CommandGrammar>& commands) {
    // The scripts use this list to step over an option's value when they count values; otherwise
    // the FILE in `add --locked FILE` would be counted as a package. The list must not end up
    // empty, because bash and zsh would then get a case arm without a pattern.
    std::vector<std::string> words;
    auto add = [&](const OptionGrammar& option) {
        if (!option.takes_value) return;
        if (option.short_name != '\0') words.push_back(fmt::format("-{}", option.short_name));
        words.push_back(fmt::format("--{}", option.long_name));
    };
    // An option shared by several subcommands appears more than once. That does no harm, because
    // the words serve only as alternatives in one case arm.
    for (const auto& option : global_options()) add(option);
    for (const auto& command : commands) {
        for (const auto& option : command.options) add(option);
    }
    return words;
}

// The separator depends on the shell: bash and zsh need " | " between the patterns of a case arm,
// while fish takes patterns separated by spaces.
std::string joined(const std::vector<std::string>& words, std::string_view between) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += between;
        text += word;
    }
    return text;
}

// Single quotes around `text`, for every shell here.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single-quoted string cannot hold a bare single quote, so the quoting is closed, an
            // escaped quote is added and the quoting is opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The generated `_vesk` works in two stages. A first case on `$command:$prev` handles a word that
// is the value of an option and returns; a second case on `$command` alone handles everything
// else. For `vesk --root /mnt/ remove fo`, the root is /mnt, the command index is 3, and names
// beginning with fo are looked up in the databases below /mnt.
std::string bash_script() {
    const auto commands = command_grammar();
    // The head passes through fmt::format, so each brace meant for the shell is doubled and single
    // braces mark named arguments. The database paths are joined straight onto the root with no
    // slash between, which is why a trailing slash is cut from the folder after --root. Path kinds
    // return early from `_vesk_values`, because the final `_vesk_reply` would overwrite the paths
    // already in COMPREPLY.
    std::string out = fmt::format(
        R"SH(# bash completion for vesk, written by `vesk completion bash`: subcommands, options,
# package names (read from the databases with the sqlite3 program when it is installed) and
# paths.

# Sets COMPREPLY to the words (arguments after the first) that begin with $1.
_vesk_reply() {{
    local cur=$1 word
    shift
    COMPREPLY=()
    for word in "$@"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
}}

# Prints the rows of query $2 on database $1: read-only, without ~/.sqliterc, and silently
# nothing when the database or the sqlite3 program is missing.
_vesk_query() {{
    [[ -r $1 ]] && type -P sqlite3 >/dev/null || return 0
    sqlite3 -init /dev/null -readonly -batch -noheader -list "$1" "$2" 2>/dev/null
}}

# Sets COMPREPLY to the folders (with -d) or files (with -f) that begin with $2.
_vesk_reply_paths() {{
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}}

# The index in COMP_WORDS of the first word that is not an option or the value of --root
# (COMP_CWORD when none).
_vesk_command_index() {{
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${{COMP_WORDS[i]}} in
            -r | --root) ((i++)) ;;
            -*) ;;
            *) break ;;
        esac
    done
    echo "$i"
}}

# The folder given with --root so far, where the databases are read; empty for none.
_vesk_root() {{
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${{COMP_WORDS[i]}} in
            -r | --root) ((i + 1 < COMP_CWORD)) && echo "${{COMP_WORDS[i + 1]%/}}" ;;
            --root=*) echo "${{COMP_WORDS[i]#--root=}}" ;;
        esac
    done
}}

# True when a value follows the subcommand at index $1 before the word being completed.
_vesk_has_value() {{
    local i
    for ((i = $1 + 1; i < COMP_CWORD; i++)); do
        case ${{COMP_WORDS[i]}} in
            {value_options}) ((i++)) ;;
            -*) ;;
            *) return 0 ;;
        esac
    done
    return 1
}}

# Sets COMPREPLY to the values of kind $1 that begin with $2, below the root $3.
_vesk_values() {{
    local names=()
    case $1 in
        installed) mapfile -t names < <(_vesk_query "$3"{local_db} "{installed}") ;;
        available) mapfile -t names < <(_vesk_query "$3"{cache_db} "{available}") ;;
        known)
            mapfile -t names < <({{
                _vesk_query "$3"{local_db} "{installed}"
                _vesk_query "$3"{cache_db} "{available}"
            }} | LC_ALL=C sort -u) ;;
        archives)
            if [[ $2 == */* || $2 == .* ]]; then
                # A path: an archive on disk.
                _vesk_reply_paths -f "$2"
                return
            fi
            mapfile -t names < <({{
                _vesk_query "$3"{cache_db} "{available}"
                _vesk_query "$3"{cache_db} "{provided}"
            }} | LC_ALL=C sort -u) ;;
        files) _vesk_reply_paths -f "$2"; return ;;
        folders) _vesk_reply_paths -d "$2"; return ;;
        shells) names=(bash zsh fish) ;;
        commands) names=({commands}) ;;
    esac
    _vesk_reply "$2" "${{names[@]}}"
}}

_vesk() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD - 1]}} at command root
    root=$(_vesk_root)
    at=$(_vesk_command_index)
    command=${{COMP_WORDS[at]}}
    ((at == COMP_CWORD)) && command=""
    case $command:$prev in
)SH",
        fmt::arg("value_options", joined(value_options(commands), " | ")),
        fmt::arg("local_db", system::kLocalDb), fmt::arg("cache_db", system::kCacheDb),
        fmt::arg("installed", kInstalledQuery), fmt::arg("available", kAvailableQuery),
        fmt::arg("provided", kProvidedQuery), fmt::arg("commands", command_words(commands, false)));
    // The `*` before the colon accepts these options both before and after a subcommand. The arms
    // come ahead of those for single subcommands, so they win when both match. Both names are
    // written without a check, so a global option that takes a value must have a short name.
    for (const auto& option : global_options()) {
        if (!option.takes_value) continue;
        out +=
            fmt::format("        *:-{} | *:--{}) _vesk_values {} \"$cur\" \"$root\"; return ;;\n",
                        option.short_name, option.long_name, kind_name(option.value));
    }
    for (const auto& command : commands) {
        for (const auto& option : command.options) {
            if (!option.takes_value) continue;
            // For `--locked` of `add` with kind files this writes `add:--locked) _vesk_values
            // files "$cur" "$root"; return ;;`. The return keeps the second case from replacing
            // the result with package names.
            out += fmt::format("        {}:--{}) _vesk_values {} \"$cur\" \"$root\"; return ;;\n",
                               command.name, option.long_name, kind_name(option.value));
        }
    }
    // `_vesk` clears the command when the subcommand itself is still being typed, so a half-typed
    // name lands in the "" arm and not in an arm of its own.
    out += fmt::format(R"SH(    esac
    case $command in
        "")
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" {}
            else
                _vesk_reply "$cur" {}
            fi ;;
)SH",
                       option_words(global_options()), command_words(commands, true));
    // The dash test comes first, so options are still offered after a subcommand that takes one
    // value has received it; only further values are refused.
    for (const auto& command : commands) {
        out += fmt::format("        {})\n            if [[ $cur == -* ]]; then\n", command.name);
        out +=
            fmt::format("                _vesk_reply \"$cur\" {}\n", option_words(command.options));
        if (command.one_value) {
            out += "            elif _vesk_has_value \"$at\"; then\n                COMPREPLY=()\n";
        }
        out += fmt::format(
            "            else\n                _vesk_values {} \"$cur\" \"$root\"\n            fi "
            ";;\n",
            kind_name(command.values));
    }
    // This piece is appended without fmt::format, so its braces are single. The last arm clears
    // the reply for a word that is no known subcommand.
    out += R"SH(        *)
            COMPREPLY=() ;;
    esac
}
complete -F _vesk vesk
)SH";
    return out;
}

// Follows the same two stages as the bash script, with zsh's own rules: `words` counts from 1, so
// the loops start at 2 to pass the program name. `compadd` filters by the typed prefix itself, so
// no current word is handed to `_vesk_values`.
std::string zsh_script() {
    const auto commands = command_grammar();
    // The `#compdef` line must stay the very first line of the script, because compinit reads it
    // to learn which command the file completes. The `(f)` flag splits query output at newlines,
    // and the added `u` drops names that two queries both return.
    std::string out = fmt::format(
        R"SH(#compdef vesk
# zsh completion for vesk, written by `vesk completion zsh`: subcommands, options,
# package names (read from the databases with the sqlite3 program when it is installed) and
# paths.

# Prints the rows of query $2 on database $1: read-only, without ~/.sqliterc, and silently
# nothing when the database or the sqlite3 program is missing.
_vesk_query() {{
    [[ -r $1 ]] && (( $+commands[sqlite3] )) || return 0
    sqlite3 -init /dev/null -readonly -batch -noheader -list "$1" "$2" 2>/dev/null
}}

# True when a value follows the subcommand at index $1 before the word being completed.
_vesk_has_value() {{
    local i
    for (( i = $1 + 1; i < CURRENT; i++ )); do
        case ${{words[i]}} in
            {value_options}) (( i++ )) ;;
            -*) ;;
            *) return 0 ;;
        esac
    done
    return 1
}}

# Offers the values of kind $1 below the root $2.
_vesk_values() {{
    local -a names
    case $1 in
        installed) names=(${{(f)"$(_vesk_query "$2"{local_db} "{installed}")"}}) ;;
        available) names=(${{(f)"$(_vesk_query "$2"{cache_db} "{available}")"}}) ;;
        known)
            names=(${{(fu)"$(_vesk_query "$2"{local_db} "{installed}"
                             _vesk_query "$2"{cache_db} "{available}")"}}) ;;
        archives)
            if [[ $PREFIX == */* || $PREFIX == .* ]]; then
                _files
                return
            fi
            names=(${{(fu)"$(_vesk_query "$2"{cache_db} "{available}"
                             _vesk_query "$2"{cache_db} "{provided}")"}}) ;;
        files) _files; return ;;
        folders) _path_files -/; return ;;
        shells) names=(bash zsh fish) ;;
        commands) names=({commands}) ;;
        *) return 1 ;;
    esac
    compadd -- "${{names[@]}}"
}}

_vesk() {{
    local root= at i command cur=${{words[CURRENT]}} prev=${{words[CURRENT - 1]}}
    for (( i = 2; i < CURRENT; i++ )); do
        case ${{words[i]}} in
            -r | --root) (( i + 1 < CURRENT )) && root=${{words[i + 1]%/}} ;;
            --root=*) root=${{words[i]#--root=}} ;;
        esac
    done
    for (( at = 2; at < CURRENT; at++ )); do
        case ${{words[at]}} in
            -r | --root) (( at++ )) ;;
            -*) ;;
            *) break ;;
        esac
    done
    command=${{words[at]}}
    (( at == CURRENT )) && command=
    case $command:$prev in
)SH",
        fmt::arg("value_options", joined(value_options(commands), " | ")),
        fmt::arg("local_db", system::kLocalDb), fmt::arg("cache_db", system::kCacheDb),
        fmt::arg("installed", kInstalledQuery), fmt::arg("available", kAvailableQuery),
        fmt::arg("provided", kProvidedQuery), fmt::arg("commands", command_words(commands, false)));
    // As in bash, these arms precede those of the subcommands and each one returns, so an option's
    // value never reaches the second case.
    for (const auto& option : global_options()) {
        if (!option.takes_value) continue;
        out += fmt::format("        *:-{} | *:--{}) _vesk_values {} \"$root\"; return ;;\n",
                           option.short_name, option.long_name, kind_name(option.value));
    }
    for (const auto& command : commands) {
        for (const auto& option : command.options) {
            if (!option.takes_value) continue;
            out += fmt::format("        {}:--{}) _vesk_values {} \"$root\"; return ;;\n",
                               command.name, option.long_name, kind_name(option.value));
        }
    }
    out += fmt::format(R"SH(    esac
    case $command in
        "")
            if [[ $cur == -* ]]; then
                compadd -- {}
            else
                compadd -- {}
            fi ;;
)SH",
                       option_words(global_options()), command_words(commands, true));
    for (const auto& command : commands) {
        out += fmt::format("        {})\n            if [[ $cur == -* ]]; then\n", command.name);
        out += fmt::format("                compadd -- {}\n", option_words(command.options));
        if (command.one_value) {
            // Returning 1 tells zsh's completion system that no match was added. `$at` is the
            // index of the subcommand, and the search for a value starts one word after it.
            out += "            elif _vesk_has_value $at; then\n                return 1\n";
        }
        out += fmt::format(
            "            else\n                _vesk_values {} \"$root\"\n            fi ;;\n",
            kind_name(command.values));
    }
    // The file can be loaded in two ways. When zsh autoloads it, the file body runs as the first
    // completion call, so it must call `_vesk` at once; when it is sourced, `compdef` only
    // registers the function for later.
    out += R"SH(        *)
            return 1 ;;
    esac
}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _vesk "$@"
else
    compdef _vesk vesk
fi
)SH";
    return out;
}

// The fish `complete` flags of one option: its names, what its value completes to, its help.
std::string fish_option(const OptionGrammar& option) {
    // Each flag starts with a space, so the caller can append the result directly after `complete
    // -c vesk` or its condition.
    std::string flags;
    if (option.short_name != '\0') flags += fmt::format(" -s {}", option.short_name);
    flags += fmt::format(" -l {}", option.long_name);
    if (option.takes_value) {
        if (option.value == Completes::files) {
            // `-r` makes the value required and `-F` allows files again, which the script's
            // general `complete -c vesk -f` has turned off.
            flags += " -r -F";
        } else if (option.value == Completes::folders) {
            // `-x` requires a value and suppresses files, so only the folders from the
            // substitution are offered. The single quotes delay the substitution until completion
            // time.
            flags += " -x -a '(__fish_complete_directories)'";
        } else {
            // For the other kinds fish knows that a value must follow, but gets no candidates for
            // it.
            flags += " -x";
        }
    }
    return flags + fmt::format(" -d {}", quoted(option.about));
}

// The fish `complete` flags of a subcommand's values.
std::string fish_values(Completes completes, const std::vector<CommandGrammar>& commands) {
    switch (completes) {
        case Completes::installed:
        case Completes::available:
        case Completes::known:
            // The quoted command substitution runs at each completion, so the names reflect the
            // databases at that moment and not when the script was loaded.
            return fmt::format(" -a '(__vesk_names {})'", kind_name(completes));
        case Completes::archives:
            return " -a '(__vesk_names archives)'";
        case Completes::files:
        case Completes::folders:
            return " -F";
        case Completes::shells:
            return " -a 'bash zsh fish'";
        case Completes::commands:
            return fmt::format(" -a {}", quoted(command_words(commands, false)));
        case Completes::nothing:
            break;
    }
    // An empty result tells fish_script to write no line for values.
    return "";
}

// Fish gets independent `complete` lines with conditions in place of one dispatching function. The
// conditions rest on `__vesk_state`, which reads the words before the cursor: `vesk --root /mnt/
// info foo b` gives info, 1 and /mnt. There `__vesk_is info` holds, but `__vesk_is info one` does
// not, since one value is already present.
std::string fish_script() {
    const auto commands = command_grammar();
    // In `__vesk_state` the arm for `-r --root` must come before the general one for options with
    // values, which lists the same words but would drop the folder. The root is printed last
    // because it may be absent; the command and the count always fill the first two lines.
    std::string out = fmt::format(
        R"SH(# fish completion for vesk, written by `vesk completion fish`: subcommands, options,
# package names (read from the databases with the sqlite3 program when it is installed) and
# paths.

# Prints the rows of query $argv[2] on database $argv[1]: read-only, without ~/.sqliterc, and
# silently nothing when the database or the sqlite3 program is missing.
function __vesk_query
    test -r $argv[1]; and command -q sqlite3; or return 0
    sqlite3 -init /dev/null -readonly -batch -noheader -list $argv[1] $argv[2] 2>/dev/null
end

# The subcommand (empty for none) and the number of values after it, on two lines, of the
# command line before the word being completed; then the folder given with --root, if any.
function __vesk_state
    set -l words (commandline -opc)
    set -e words[1]
    set -l command ''
    set -l values 0
    set -l root
    while set -q words[1]
        set -l word $words[1]
        set -e words[1]
        switch $word
            case -r --root
                set -q words[1]; and set root (string replace -r '/$' '' -- $words[1])
                set -q words[1]; and set -e words[1]
            case '--root=*'
                set root (string replace -r '^--root=' '' -- $word | string replace -r '/$' '')
            case {value_options}
                set -q words[1]; and set -e words[1]
            case '-*'
            case '*'
                if test -z "$command"
                    set command $word
                else
                    set values (math $values + 1)
                end
        end
    end
    printf '%s\n' "$command" $values $root
end

# True when the subcommand is $argv[1] (empty: none yet); with "one" as $argv[2], also when
# no value follows it yet.
function __vesk_is
    set -l state (__vesk_state)
    test "$state[1]" = "$argv[1]"; or return 1
    test "$argv[2]" != one; or test "$state[2]" = 0
end

# The package names of kind $argv[1] (installed, available, known, archives: available and provided) below the root.
function __vesk_names
    set -l state (__vesk_state)
    set -l root "$state[3]"
    switch $argv[1]
        case installed
            __vesk_query "$root"{local_db} "{installed}"
        case available
            __vesk_query "$root"{cache_db} "{available}"
        case known
            begin
                __vesk_query "$root"{local_db} "{installed}"
                __vesk_query "$root"{cache_db} "{available}"
            end | LC_ALL=C sort -u
        case archives
            begin
                __vesk_query "$root"{cache_db} "{available}"
                __vesk_query "$root"{cache_db} "{provided}"
            end | LC_ALL=C sort -u
    end
end

complete -c vesk -f
)SH",
        fmt::arg("value_options", joined(value_options(commands), " ")),
        fmt::arg("local_db", system::kLocalDb), fmt::arg("cache_db", system::kCacheDb),
        fmt::arg("installed", kInstalledQuery), fmt::arg("available", kAvailableQuery),
        fmt::arg("provided", kProvidedQuery));
    for (const auto& option : global_options()) {
        // A global option with a value is offered everywhere, as in the `*:` arms of the other
        // shells. One without a value is offered only while no subcommand has been typed.
        const std::string_view when = option.takes_value ? "" : " -n '__vesk_is \"\"'";
        out += fmt::format("complete -c vesk{}{}\n", when, fish_option(option));
    }
    for (const auto& command : commands) {
        // The empty argument to `__vesk_is` means that no subcommand has been found yet, so these
        // names disappear once one is there.
        out += fmt::format("complete -c vesk -n '__vesk_is \"\"' -a {}{}\n", command.name,
                           command.about.empty() ? "" : " -d " + quoted(command.about));
    }
    for (const auto& command : commands) {
        const std::string is = fmt::format("__vesk_is {}", command.name);
        for (const auto& option : command.options) {
            out += fmt::format("complete -c vesk -n '{}'{}\n", is, fish_option(option));
        }
        const std::string values = fish_values(command.values, commands);
        if (values.empty()) continue;
        // The extra word `one` makes the condition fail as soon as a value precedes the cursor.
        // Option lines use the plain condition and remain available.
        out += fmt::format("complete -c vesk -n '{}{}'{}\n", is, command.one_value ? " one" : "",
                           values);
        // Names come from the line above; this second line adds files once the word holds a slash,
        // such as `./foo`. Without it, the general `-f` would keep archives on disk from being
        // offered.
        if (command.values == Completes::archives) {
            out += fmt::format(
                "complete -c vesk -n '{}; and string match -q -- \"*/*\" (commandline -ct)' -F\n",
                is);
        }
    }
    return out;
}

}  // namespace

// Returns the whole script as text and leaves the writing to the caller. Bash is handled by the
// final return, so every path yields a script.
std::string completion_script(Shell shell) {
    switch (shell) {
        case Shell::Zsh:
            return zsh_script();
        case Shell::Fish:
            return fish_script();
        case Shell::Bash:
            break;
    }
    return bash_script();
}

}  // namespace vesk::main
