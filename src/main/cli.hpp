#pragma once
// The command-line grammar of vesk.

#include <string>
#include <variant>
#include <vector>

namespace vesk::cli {

struct Add {
    std::vector<std::string> packages;
    bool force = false;
};
struct Update {};
struct Upgrade {};
struct Remove {
    std::vector<std::string> packages;
};

using CliCommand = std::variant<Add, Update, Upgrade, Remove>;

struct Cli {
    CliCommand command;
};

/// What the process does instead of running a command: print `text` on standard output
/// (`to_stdout`) or standard error, then exit with `status`.
struct Exit {
    std::string text;
    bool to_stdout = false;
    int status = 0;
};

/// Parses the arguments after the program name into a Cli, or into an Exit for help,
/// version and command-line errors.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args);

}  // namespace vesk::cli
