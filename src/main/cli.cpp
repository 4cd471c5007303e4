#include "main/cli.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "util/utf8.hpp"

namespace vesk::cli {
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
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

struct Subcommand {
    std::string_view name;
    std::string_view usage;
    std::string_view help_body;
};

constexpr Subcommand kSubcommands[] = {
    {"add", "vesk add [OPTIONS] <PACKAGES>...",
     "Arguments:\n  <PACKAGES>...  \n\nOptions:\n  -f, --force  \n  -h, --help   Print help\n"},
    {"update", "vesk update", "Options:\n  -h, --help  Print help\n"},
    {"upgrade", "vesk upgrade", "Options:\n  -h, --help  Print help\n"},
    {"remove", "vesk remove <PACKAGES>...",
     "Arguments:\n  <PACKAGES>...  \n\nOptions:\n  -h, --help  Print help\n"},
};

constexpr std::string_view kTopUsage = "vesk <COMMAND>";
constexpr std::string_view kHelpUsage = "vesk help [COMMAND]";

std::string top_help() { return fmt::format("{}\n\n{}", kDescription, kTopHelp); }

std::string sub_help(const Subcommand& sub) {
    return fmt::format("Usage: {}\n\n{}", sub.usage, sub.help_body);
}

Exit error(std::string_view problem, std::string_view usage) {
    return Exit{fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                            problem, usage),
                false, 2};
}

Exit unexpected(std::string_view arg, std::string_view usage) {
    return error(fmt::format("unexpected argument '{}' found", arg), usage);
}

const Subcommand* find_subcommand(std::string_view name) {
    for (const auto& sub : kSubcommands) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Package lists and the force flag of add and remove.
std::variant<Cli, Exit> parse_packages(const Subcommand& sub, const std::vector<std::string>& args,
                                       bool allow_force) {
    std::vector<std::string> packages;
    bool force = false;
    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_done && arg.starts_with('-') && arg != "-") {
            if (is_help(arg)) return Exit{sub_help(sub), true, 0};
            if (arg == "--") {
                options_done = true;
                continue;
            }
            if (allow_force && (arg == "-f" || arg == "--force")) {
                if (force) {
                    return error("the argument '--force' cannot be used multiple times",
                                 sub.usage);
                }
                force = true;
                continue;
            }
            if (allow_force && arg.starts_with("--force=")) {
                return error(fmt::format("unexpected value '{}' for '--force' found; no more "
                                         "were expected",
                                         arg.substr(8)),
                             sub.usage);
            }
            return unexpected(arg, sub.usage);
        }
        packages.push_back(arg);
    }
    if (packages.empty()) {
        return error("the following required arguments were not provided: <PACKAGES>...",
                     sub.usage);
    }
    if (allow_force) return Cli{Add{std::move(packages), force}};
    return Cli{Remove{std::move(packages)}};
}

std::variant<Cli, Exit> parse_bare(const Subcommand& sub, const std::vector<std::string>& args,
                                   CliCommand command) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (is_help(args[i])) return Exit{sub_help(sub), true, 0};
        return unexpected(args[i], sub.usage);
    }
    return Cli{std::move(command)};
}

Exit parse_help(const std::vector<std::string>& args) {
    if (args.size() == 1) return Exit{top_help(), true, 0};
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

}  // namespace

std::variant<Cli, Exit> parse(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!utf8::is_valid(args[i])) {
            // A bad word after a known subcommand belongs to that subcommand's usage.
            std::string_view usage = kTopUsage;
            if (i > 0 && args[0] == "help") usage = kHelpUsage;
            if (const Subcommand* sub = find_subcommand(args[0]); i > 0 && sub != nullptr) {
                usage = sub->usage;
            }
            return error("invalid UTF-8 was detected in one or more arguments", usage);
        }
    }
    if (args.empty()) return Exit{top_help(), false, 2};
    const std::string& first = args.front();
    if (is_help(first)) return Exit{top_help(), true, 0};
    if (first == "-V" || first == "--version") return Exit{std::string(kVersion), true, 0};
    if (first == "help") return parse_help(args);
    const Subcommand* sub = find_subcommand(first);
    if (sub == nullptr) {
        if (first.starts_with('-')) return unexpected(first, kTopUsage);
        return error(fmt::format("unrecognized subcommand '{}'", first), kTopUsage);
    }
    if (sub->name == "add") return parse_packages(*sub, args, true);
    if (sub->name == "remove") return parse_packages(*sub, args, false);
    if (sub->name == "update") return parse_bare(*sub, args, Update{});
    return parse_bare(*sub, args, Upgrade{});
}

}  // namespace vesk::cli
