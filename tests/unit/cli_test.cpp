/*
 * These tests pass argument lists, without the program name, through parse and check what comes
 * back: either a Cli with a command and an optional root, or an Exit with text, a status and an
 * output stream. exit_of and command_of unwrap the side a test expects and record a failure for
 * the other. Most tests walk a table of command lines and use show to name the failing one. Many
 * also check is_read_only, because whether a command only reads can depend on its options, as with
 * a dry run.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::main {
namespace {

using Args = std::vector<std::string>;

// Brackets keep the borders between arguments visible: {"add", "a b"} becomes " [add] [a b]", and
// an empty argument still shows as "[]".
std::string show(const Args& args) {
    std::string out;
    for (const auto& arg : args) out += " [" + arg + "]";
    return out.empty() ? " (none)" : out;
}

// The Exit a command line ends in; a failed test when it parses into a command instead.
Exit exit_of(const Args& args) {
    auto parsed = parse(args);
    if (auto* exit = std::get_if<Exit>(&parsed)) return *exit;
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. This records the failure and lets the caller go on with a default Exit.
    ADD_FAILURE() << "parsed into a command:" << show(args);
    return {};
}

// Only the command is handed back, so the root is lost here. A test that checks the root has to
// call parse itself.
CliCommand command_of(const Args& args) {
    auto parsed = parse(args);
    if (auto* cli = std::get_if<Cli>(&parsed)) return cli->command;
    ADD_FAILURE() << "ended with:" << show(args) << "\n" << std::get<Exit>(parsed).text;
    // A filler that lets the caller continue after the failure has been recorded. A test that
    // expects Update would pass its own check on this value, but it still fails through the line
    // above.
    return Update{};
}

// The usage lines as both the help and the errors print them, without the leading "Usage: ".
constexpr const char* kTopUsage = "vesk <COMMAND>";
constexpr const char* kAddUsage = "vesk add [OPTIONS] <PACKAGES>...";
constexpr const char* kRemoveUsage = "vesk remove [OPTIONS] <PACKAGES>...";
constexpr const char* kHelpUsage = "vesk help [COMMAND]";

// One command line that must be refused, shared by the tests for general errors, the root, locked
// files and the newer options.
struct ErrorCase {
    Args args;
    std::string usage;    // the usage line the error must carry, after "Usage: "
    std::string mention;  // a piece of the problem text, usually the offending word
};

// The usage shown depends on how far parsing got. An option ahead of the command word is judged at
// the top level, so {"-f", "add", "foo"} gets the top usage although add knows -f. After the
// command word, errors carry that command's usage.
TEST(CliErrors, EndOnStderrWithStatusTwoAndTheUsageOfTheirCommand) {
    // Short and long spellings count as the same option, so "-f" with "--force" is a repeat and is
    // reported as '--force'. In a bundle such as "-fx" only the unknown letter is named. The UTF-8
    // rows cover a byte that can never occur, a two-byte sequence cut short, an encoded surrogate,
    // an overlong slash and a stray continuation byte.
    const ErrorCase cases[] = {
        {{"frobnicate"}, kTopUsage, "'frobnicate'"},
        {{"--bogus"}, kTopUsage, "'--bogus'"},
        {{"-x", "add", "foo"}, kTopUsage, "'-x'"},
        {{"-f", "add", "foo"}, kTopUsage, "'-f'"},
        {{"add"}, kAddUsage, "<PACKAGES>"},
        {{"add", "-f"}, kAddUsage, "<PACKAGES>"},
        {{"add", "--force"}, kAddUsage, "<PACKAGES>"},
        {{"add", "--bogus", "foo"}, kAddUsage, "'--bogus'"},
        {{"add", "foo", "-x"}, kAddUsage, "'-x'"},
        {{"add", "-V"}, kAddUsage, "'-V'"},
        {{"add", "foo", "-V"}, kAddUsage, "'-V'"},
        {{"add", "--version", "foo"}, kAddUsage, "'--version'"},
        {{"add", "-f", "foo", "-f"}, kAddUsage, "'--force'"},
        {{"add", "--force", "foo", "--force"}, kAddUsage, "'--force'"},
        {{"add", "-f", "--force", "foo"}, kAddUsage, "'--force'"},
        {{"add", "foo", "--force", "bar", "-f"}, kAddUsage, "'--force'"},
        {{"add", "--force=true", "foo"}, kAddUsage, "'true'"},
        {{"add", "foo", "--force=false"}, kAddUsage, "'false'"},
        {{"update", "extra"}, "vesk update", "'extra'"},
        {{"update", "-f"}, "vesk update", "'-f'"},
        {{"upgrade", "extra"}, "vesk upgrade", "'extra'"},
        {{"upgrade", "--force"}, "vesk upgrade", "'--force'"},
        {{"remove"}, kRemoveUsage, "<PACKAGES>"},
        {{"remove", "-f", "x"}, kRemoveUsage, "'-f'"},
        {{"remove", "x", "--force"}, kRemoveUsage, "'--force'"},
        {{"remove", "--orphans", "x"}, kRemoveUsage, "'--orphans' cannot be used with"},
        {{"remove", "x", "--orphans"}, kRemoveUsage, "'--orphans' cannot be used with"},
        {{"remove", "-n", "x"}, kRemoveUsage, "'--dry-run' requires '--orphans'"},
        {{"remove", "--orphans", "--orphans"}, kRemoveUsage, "multiple"},
        {{"help", "nosuch"}, kHelpUsage, "'nosuch'"},
        {{"help", "add", "extra"}, kHelpUsage, "'extra'"},
        {{"\xFF"}, kTopUsage, "UTF-8"},
        {{"add", "foo", "b\xC3r"}, kAddUsage, "UTF-8"},
        {{"add", "\xED\xA0\x80"}, kAddUsage, "UTF-8"},
        {{"remove", "\xC0\xAF"}, kRemoveUsage, "UTF-8"},
        {{"update", "\x80"}, "vesk update", "UTF-8"},
        {{"help", "\xFF"}, kHelpUsage, "UTF-8"},
        {{"add", "-n", "foo", "--dry-run"}, kAddUsage, "'--dry-run'"},
        {{"add", "-nn", "foo"}, kAddUsage, "'--dry-run'"},
        {{"add", "-fx", "foo"}, kAddUsage, "'-x'"},
        {{"add", "--dry-run=yes", "foo"}, kAddUsage, "'yes'"},
        {{"list", "extra"}, "vesk list [OPTIONS]", "'extra'"},
        {{"list", "--upgradable", "--orphans"}, "vesk list [OPTIONS]", "'--orphans'"},
        {{"list", "--orphans", "--orphans"}, "vesk list [OPTIONS]", "multiple"},
        {{"list", "-f"}, "vesk list [OPTIONS]", "'-f'"},
        {{"info"}, "vesk info <PACKAGES>...", "<PACKAGES>"},
        {{"files", "-f", "x"}, "vesk files <PACKAGES>...", "'-f'"},
        {{"owner"}, "vesk owner <PATHS>...", "<PATHS>"},
        {{"search"}, "vesk search <TERMS>...", "<TERMS>"},
        {{"search", "--dry-run", "x"}, "vesk search <TERMS>...", "'--dry-run'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const Exit exit = exit_of(c.args);
        EXPECT_FALSE(exit.to_stdout);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
        // The line breaks on both sides force a match of the whole line. Without the last one,
        // "vesk list" would also accept "vesk list [OPTIONS]".
        EXPECT_NE(exit.text.find("\nUsage: " + c.usage + "\n"), std::string::npos) << exit.text;
        EXPECT_NE(exit.text.find(c.mention), std::string::npos) << exit.text;
        EXPECT_TRUE(exit.text.ends_with("\n")) << exit.text;
    }
}

TEST(CliHelp, NoArgumentsShowTheTopHelpOnStderrWithStatusTwo) {
    const Exit empty = exit_of({});
    // The text must be the same as for a request for help. Only the stream and the status tell the
    // two apart.
    const Exit asked = exit_of({"--help"});
    EXPECT_FALSE(empty.to_stdout);
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.text, asked.text);
}

TEST(CliHelp, TopHelpNamesTheProgramAndListsTheCommandsInOrder) {
    const std::string text = exit_of({"--help"}).text;
    EXPECT_NE(text.find("Tallmer package manager for Velmora Linux"), std::string::npos) << text;
    EXPECT_NE(text.find("Usage: vesk <COMMAND>"), std::string::npos) << text;
    // Each search starts at the beginning of the text, so the order is proved by comparing
    // positions. Commands missing from this list may stand between the ones named.
    std::size_t previous = 0;
    // The leading line break and two spaces tie a match to the start of a row, so a command name
    // inside a description does not count. Names are padded to nine characters, and the first four
    // rows end right after the padding.
    for (const char* name :
         {"\n  add      \n", "\n  update   \n", "\n  upgrade  \n", "\n  remove   \n",
          "\n  list     List ", "\n  info     Show ", "\n  files    List ", "\n  owner    Show ",
          "\n  search   Search ", "\n  check    Check ", "\n  help     Print "}) {
        const std::size_t at = text.find(name);
        ASSERT_NE(at, std::string::npos) << name << " missing from:\n" << text;
        EXPECT_GT(at, previous) << name << " out of order in:\n" << text;
        previous = at;
    }
    EXPECT_NE(text.find("-V, --version"), std::string::npos) << text;
}

TEST(CliHelp, EveryWayOfAskingGivesTheSameTextOnStdoutWithStatusZero) {
    // Each row holds three ways to ask for one text. Help wins over a missing argument, as in
    // {"add", "-h"}, and over values already given, as in {"add", "foo", "--help"}, where a plain
    // "add" would be an error.
    const Args groups[][3] = {
        {{"-h"}, {"--help"}, {"help"}},
        {{"help", "add"}, {"add", "-h"}, {"add", "foo", "--help"}},
        {{"help", "update"}, {"update", "-h"}, {"update", "--help"}},
        {{"help", "upgrade"}, {"upgrade", "-h"}, {"upgrade", "--help"}},
        {{"help", "remove"}, {"remove", "--help"}, {"remove", "x", "-h"}},
        {{"help", "list"}, {"list", "--orphans", "-h"}, {"list", "--help"}},
        {{"help", "owner"}, {"owner", "/x", "--help"}, {"owner", "-h"}},
        {{"help", "search"}, {"search", "-h"}, {"search", "x", "--help"}},
    };
    for (const auto& group : groups) {
        // The first form sets the expected text. The loop runs it again, so its stream and status
        // are checked too.
        const std::string first = exit_of(group[0]).text;
        for (const auto& args : group) {
            SCOPED_TRACE(show(args));
            const Exit exit = exit_of(args);
            EXPECT_TRUE(exit.to_stdout);
            EXPECT_EQ(exit.status, 0);
            EXPECT_EQ(exit.text, first);
        }
    }
}

TEST(CliHelp, SubcommandHelpShowsItsOwnUsageAndOptions) {
    const std::string add = exit_of({"help", "add"}).text;
    EXPECT_TRUE(add.starts_with(std::string("Usage: ") + kAddUsage + "\n")) << add;
    EXPECT_NE(add.find("<PACKAGES>..."), std::string::npos) << add;
    EXPECT_NE(add.find("-f, --force"), std::string::npos) << add;
    // The version option belongs to the top level and add refuses it, so its help must not offer
    // it.
    EXPECT_EQ(add.find("--version"), std::string::npos) << add;

    const std::string remove = exit_of({"help", "remove"}).text;
    EXPECT_TRUE(remove.starts_with(std::string("Usage: ") + kRemoveUsage + "\n")) << remove;
    // Only options the command accepts may appear, and remove rejects --force.
    EXPECT_EQ(remove.find("--force"), std::string::npos) << remove;

    const std::string update = exit_of({"help", "update"}).text;
    EXPECT_TRUE(update.starts_with("Usage: vesk update\n")) << update;
    EXPECT_EQ(update.find("<PACKAGES>"), std::string::npos) << update;
}

TEST(CliVersion, PrintsNameAndVersionOnStdout) {
    for (const Args& args : {Args{"-V"}, Args{"--version"}}) {
        SCOPED_TRACE(show(args));
        const Exit exit = exit_of(args);
        // The whole output is compared, so this literal has to change together with the program's
        // version.
        EXPECT_EQ(exit.text, "vesk 1.1.0\n");
        EXPECT_TRUE(exit.to_stdout);
        EXPECT_EQ(exit.status, 0);
    }
}

// The expected result of an add command line, with the packages in the order they were typed.
struct AddCase {
    Args args;
    std::vector<std::string> packages;
    bool force;
};

TEST(CliAdd, ForceMayStandAnywhereAndNamesKeepTheirOrder) {
    const std::vector<std::string> foo_bar = {"foo", "bar"};
    const AddCase cases[] = {
        {{"add", "foo", "bar"}, foo_bar, false},
        {{"add", "-f", "foo", "bar"}, foo_bar, true},
        {{"add", "foo", "-f", "bar"}, foo_bar, true},
        {{"add", "foo", "bar", "-f"}, foo_bar, true},
        {{"add", "--force", "foo", "bar"}, foo_bar, true},
        {{"add", "foo", "--force", "bar"}, foo_bar, true},
        {{"add", "foo", "bar", "--force"}, foo_bar, true},
        {{"add", "bar", "foo"}, {"bar", "foo"}, false},
        {{"add", "foo", "foo"}, {"foo", "foo"}, false},
        {{"add", "foo", "-f", "foo"}, {"foo", "foo"}, true},
        {{"add", "foo@1.0", "bar@"}, {"foo@1.0", "bar@"}, false},
        {{"add", "caf\xC3\xA9", "\xE2\x82\xAC"}, {"caf\xC3\xA9", "\xE2\x82\xAC"}, false},
        {{"add", "--", "-f"}, {"-f"}, false},
        {{"add", "-f", "--", "--force"}, {"--force"}, true},
        {{"add", "-"}, {"-"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        // The command is kept in a local because get_if returns a pointer into it.
        const CliCommand command = command_of(c.args);
        const auto* add = std::get_if<Add>(&command);
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add->packages, c.packages);
        EXPECT_EQ(add->force, c.force);
    }
}

TEST(CliAdd, DryRunComesAloneOrWithForceInAnyForm) {
    struct DryRunCase {
        Args args;
        bool force;
        bool dry_run;
    };
    // The short options may be bundled in either order, so "-fn" and "-nf" both set the two flags.
    const DryRunCase cases[] = {
        {{"add", "foo"}, false, false},
        {{"add", "-n", "foo"}, false, true},
        {{"add", "foo", "--dry-run"}, false, true},
        {{"add", "-fn", "foo"}, true, true},
        {{"add", "-nf", "foo"}, true, true},
        {{"add", "-n", "foo", "--force"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const CliCommand command = command_of(c.args);
        const auto* add = std::get_if<Add>(&command);
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add->packages, std::vector<std::string>{"foo"});
        EXPECT_EQ(add->force, c.force);
        EXPECT_EQ(add->dry_run, c.dry_run);
        // For add the dry run alone decides this. Force does not turn a dry run into a command
        // that writes.
        EXPECT_EQ(is_read_only(command), c.dry_run);
    }
}

TEST(CliCommands, QueryCommandsParseIntoTheirVariantsAndOnlyRead) {
    // The repeated "a" and the lone "-" show that values are neither sorted, merged nor taken for
    // options.
    const Args names = {"b", "a", "-", "a"};
    // Puts the same values behind each command word, so the four commands can be compared with one
    // expected list.
    auto values_of = [&](const char* command) {
        Args args{command};
        args.insert(args.end(), names.begin(), names.end());
        return command_of(args);
    };
    const CliCommand info = values_of("info");
    const CliCommand files = values_of("files");
    const CliCommand owner = values_of("owner");
    const CliCommand search = values_of("search");
    ASSERT_TRUE(std::holds_alternative<Info>(info));
    ASSERT_TRUE(std::holds_alternative<Files>(files));
    ASSERT_TRUE(std::holds_alternative<Owner>(owner));
    ASSERT_TRUE(std::holds_alternative<Search>(search));
    EXPECT_EQ(std::get<Info>(info).packages, names);
    EXPECT_EQ(std::get<Files>(files).packages, names);
    EXPECT_EQ(std::get<Owner>(owner).paths, names);
    EXPECT_EQ(std::get<Search>(search).terms, names);
    // The double dash is what lets a path begin with a dash. Without it, "-rel" would be read as
    // options.
    EXPECT_EQ(std::get<Owner>(command_of({"owner", "--", "-rel"})).paths, Args{"-rel"});

    // Without an option the filter is All. The two options exclude each other, so one value is
    // enough to hold the choice.
    const std::pair<Args, ListFilter> lists[] = {{{"list"}, ListFilter::All},
                                                 {{"list", "--upgradable"}, ListFilter::Upgradable},
                                                 {{"list", "--orphans"}, ListFilter::Orphans}};
    for (const auto& [args, filter] : lists) {
        const CliCommand command = command_of(args);
        ASSERT_TRUE(std::holds_alternative<List>(command)) << show(args);
        EXPECT_EQ(std::get<List>(command).filter, filter) << show(args);
    }
    for (const auto& command : {info, files, owner, search, command_of({"list"})}) {
        EXPECT_TRUE(is_read_only(command));
    }
    // These change the system when run without a dry run, so they must not be reported as
    // read-only.
    for (const auto& command :
         {command_of({"update"}), command_of({"upgrade"}), command_of({"remove", "x"})}) {
        EXPECT_FALSE(is_read_only(command));
    }
}

TEST(CliCommands, CheckTakesOptionalNamesAndQuiet) {
    // No names is a valid call here, unlike for info or files. In the last row "-q" follows the
    // double dash, so it is a name and quiet stays off.
    const std::pair<Args, Check> cases[] = {
        {{"check"}, Check{{}, false}},
        {{"check", "-q"}, Check{{}, true}},
        {{"check", "b", "--quiet", "a"}, Check{{"b", "a"}, true}},
        {{"check", "--", "-q"}, Check{{"-q"}, false}},
    };
    for (const auto& [args, expected] : cases) {
        const CliCommand command = command_of(args);
        const auto* check = std::get_if<Check>(&command);
        ASSERT_NE(check, nullptr) << show(args);
        EXPECT_EQ(check->packages, expected.packages) << show(args);
        EXPECT_EQ(check->quiet, expected.quiet) << show(args);
        EXPECT_TRUE(is_read_only(command));
    }
    // The repeat is found across the short and the long spelling.
    const Exit twice = exit_of({"check", "-q", "--quiet"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.text.find("'--quiet' cannot be used multiple times"), std::string::npos);
    EXPECT_EQ(exit_of({"check", "--force"}).status, 2);
}

TEST(CliCommands, UpdateUpgradeAndRemoveParseIntoTheirVariants) {
    EXPECT_TRUE(std::holds_alternative<Update>(command_of({"update"})));
    EXPECT_TRUE(std::holds_alternative<Upgrade>(command_of({"upgrade"})));

    const CliCommand command = command_of({"remove", "zlib", "libc", "zlib"});
    const auto* remove = std::get_if<Remove>(&command);
    ASSERT_NE(remove, nullptr);
    // The repeated zlib is kept, so removing duplicates is not the parser's work.
    EXPECT_EQ(remove->packages, (std::vector<std::string>{"zlib", "libc", "zlib"}));
    EXPECT_FALSE(remove->orphans);

    // The dry run is accepted on either side of --orphans. With a package name in place of
    // --orphans it is an error.
    const std::pair<Args, bool> orphan_runs[] = {{{"remove", "--orphans"}, false},
                                                 {{"remove", "--orphans", "-n"}, true},
                                                 {{"remove", "--dry-run", "--orphans"}, true}};
    for (const auto& [args, dry_run] : orphan_runs) {
        const CliCommand orphans = command_of(args);
        const auto* parsed = std::get_if<Remove>(&orphans);
        ASSERT_NE(parsed, nullptr) << show(args);
        EXPECT_TRUE(parsed->orphans) << show(args);
        // Names and --orphans exclude each other, so a successful parse with orphans set leaves
        // the list empty.
        EXPECT_TRUE(parsed->packages.empty()) << show(args);
        EXPECT_EQ(parsed->dry_run, dry_run) << show(args);
        // Only the dry run leaves the system as it is.
        EXPECT_EQ(is_read_only(orphans), dry_run) << show(args);
    }
}

TEST(CliRoot, TakenOnceAnywhereBeforeADoubleDash) {
    struct Case {
        Args args;
        // Empty when the option was not given, which differs from a root of "/" typed by the user.
        std::optional<std::string> root;
        Args rest;  // the values of the command, which the option's words never join
    };
    // The option and its value are taken out from between the command's own values: {"remove",
    // "a", "-r", "rel/dir", "b"} leaves a and b. The directory is kept as typed, so "rel/dir", "."
    // and "-" are not resolved. After "--" the word "--root" and the one behind it are ordinary
    // values.
    const Case cases[] = {
        {{"list"}, std::nullopt, {}},
        {{"--root", "/mnt", "list"}, "/mnt", {}},
        {{"-r", "/mnt", "list"}, "/mnt", {}},
        {{"--root=/mnt", "list"}, "/mnt", {}},
        {{"list", "--root", "/mnt"}, "/mnt", {}},
        {{"remove", "a", "-r", "rel/dir", "b"}, "rel/dir", {"a", "b"}},
        {{"remove", "--root", "-", "a"}, "-", {"a"}},
        {{"remove", "--root", "/", "a"}, "/", {"a"}},
        {{"add", "-n", "--root=.", "a"}, ".", {"a"}},
        {{"remove", "a", "--", "--root", "x"}, std::nullopt, {"a", "--root", "x"}},
        {{"remove", "--root", "/m", "--", "-r"}, "/m", {"-r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        // parse is called directly because command_of would drop the root.
        auto parsed = parse(c.args);
        auto* cli = std::get_if<Cli>(&parsed);
        // The message is built only when the check fails. Reading the Exit on success would throw,
        // since the variant then holds a Cli.
        ASSERT_NE(cli, nullptr) << std::get<Exit>(parsed).text;
        EXPECT_EQ(cli->root, c.root);
        // Stays empty for list, which has no values of its own, and that matches the empty rest in
        // its rows.
        Args values;
        if (const auto* remove = std::get_if<Remove>(&cli->command)) values = remove->packages;
        if (const auto* add = std::get_if<Add>(&cli->command)) values = add->packages;
        EXPECT_EQ(values, c.rest);
    }
    // Read-only or not is the command's own business, whatever the root.
    EXPECT_TRUE(is_read_only(command_of({"--root", "/mnt", "list"})));
    EXPECT_FALSE(is_read_only(command_of({"remove", "-r", "/mnt", "a"})));
}

TEST(CliRoot, MisusesAreCommandLineErrorsWithTheUsageReachedSoFar) {
    // A word that starts with a dash and has more behind it is not taken as the directory, so
    // {"--root", "--help"} reports a missing value instead of showing help. An empty value counts
    // as missing. Giving the root twice is refused even with the same directory, and the second
    // one decides which usage is shown. A root without any command is an error as well.
    const ErrorCase cases[] = {
        {{"--root"}, kTopUsage, "a value is required for '--root <DIR>'"},
        {{"-r"}, kTopUsage, "a value is required for '--root <DIR>'"},
        {{"--root="}, kTopUsage, "a value is required for '--root <DIR>'"},
        {{"--root", "--help"}, kTopUsage, "a value is required for '--root <DIR>'"},
        {{"add", "a", "--root"}, kAddUsage, "a value is required for '--root <DIR>'"},
        {{"remove", "-r", "-n", "a"}, kRemoveUsage, "a value is required for '--root <DIR>'"},
        {{"--root", "/a", "--root", "/b", "list"},
         kTopUsage,
         "the argument '--root <DIR>' cannot be used multiple times"},
        {{"-r", "/a", "add", "x", "--root=/a"},
         kAddUsage,
         "the argument '--root <DIR>' cannot be used multiple times"},
        {{"remove", "-r", "/a", "-r", "/a", "x"},
         kRemoveUsage,
         "the argument '--root <DIR>' cannot be used multiple times"},
        {{"--root", "/a"}, kTopUsage, "Usage: vesk <COMMAND>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const Exit exit = exit_of(c.args);
        EXPECT_FALSE(exit.to_stdout);
        EXPECT_EQ(exit.status, 2);
        // Looser than the check in the first error table: the usage line may also open the text,
        // and no "error: " prefix is asked for.
        EXPECT_NE(exit.text.find("Usage: " + c.usage + "\n"), std::string::npos) << exit.text;
        EXPECT_NE(exit.text.find(c.mention), std::string::npos) << exit.text;
    }
}

TEST(CliRoot, HelpOfEveryCommandShowsTheOption) {
    // Compared as a whole line with its spacing, so a change to the column layout of the help
    // shows up here.
    const std::string line =
        "  -r, --root <DIR>  Manage the system installed in DIR instead of /\n";
    for (const char* name :
         {"add", "update", "upgrade", "remove", "list", "info", "files", "owner", "search"}) {
        SCOPED_TRACE(name);
        const Exit exit = exit_of({name, "--help"});
        EXPECT_NE(exit.text.find(line), std::string::npos) << exit.text;
        // A root given ahead of the command must leave the help text as it is.
        EXPECT_EQ(exit_of({"--root", "/m", name, "-h"}).text, exit.text);
    }
    EXPECT_NE(exit_of({"--help"}).text.find(line), std::string::npos);
}

TEST(CliAdd, LockedTakesAFileInPlaceOfPackageNames) {
    // What add must hold when a lock file stands in for the package names.
    struct LockedCase {
        Args args;
        std::string file;
        bool dry_run;
    };
    // The file name is kept as typed, including a space or a lone "-". The root may come before
    // the command or after the file.
    const LockedCase cases[] = {
        {{"add", "--locked", "set.lock"}, "set.lock", false},
        {{"add", "--locked=set.lock"}, "set.lock", false},
        {{"add", "-n", "--locked", "/tmp/a b.lock"}, "/tmp/a b.lock", true},
        {{"add", "--locked", "-", "--dry-run"}, "-", true},
        {{"--root", "/r", "add", "--locked", "x"}, "x", false},
        {{"add", "--locked", "x", "--root", "/r"}, "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const CliCommand command = command_of(c.args);
        const auto* add = std::get_if<Add>(&command);
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add->locked, std::optional<std::string>(c.file));
        // A plain add without names is an error, so --locked has to lift that requirement.
        EXPECT_TRUE(add->packages.empty());
        EXPECT_FALSE(add->force);
        EXPECT_EQ(add->dry_run, c.dry_run);
        EXPECT_EQ(is_read_only(command), c.dry_run);
    }
    // Without the option the field is empty, not an empty string, so the two ways of adding can be
    // told apart.
    EXPECT_EQ(std::get<Add>(command_of({"add", "foo"})).locked, std::nullopt);

    // The file and package names exclude each other in either order, and a double dash before the
    // name does not get round that. Force is refused too, while a dry run is allowed. There is no
    // short form "-l". The last two rows belong to the separate lock command, which takes neither
    // a name nor this option.
    const ErrorCase errors[] = {
        {{"add", "--locked"}, kAddUsage, "a value is required for '--locked <FILE>'"},
        {{"add", "--locked="}, kAddUsage, "a value is required for '--locked <FILE>'"},
        {{"add", "--locked", "-n"}, kAddUsage, "a value is required for '--locked <FILE>'"},
        {{"add", "--locked", "x", "foo"},
         kAddUsage,
         "'--locked <FILE>' cannot be used with '<PACKAGES>...'"},
        {{"add", "foo", "--locked=x"},
         kAddUsage,
         "'--locked <FILE>' cannot be used with '<PACKAGES>...'"},
        {{"add", "--locked", "x", "--", "foo"},
         kAddUsage,
         "'--locked <FILE>' cannot be used with '<PACKAGES>...'"},
        {{"add", "--locked", "x", "--locked", "y"},
         kAddUsage,
         "'--locked <FILE>' cannot be used multiple times"},
        {{"add", "-f", "--locked", "x"},
         kAddUsage,
         "'--locked <FILE>' cannot be used with '--force'"},
        {{"add", "-l", "x"}, kAddUsage, "'-l'"},
        {{"lock", "x"}, "vesk lock", "'x'"},
        {{"lock", "--locked", "x"}, "vesk lock", "'--locked'"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(show(c.args));
        const Exit exit = exit_of(c.args);
        EXPECT_EQ(exit.status, 2);
        EXPECT_FALSE(exit.to_stdout);
        EXPECT_NE(exit.text.find(c.mention), std::string::npos) << exit.text;
        EXPECT_NE(exit.text.find("Usage: " + c.usage + "\n"), std::string::npos) << exit.text;
    }
}

TEST(CliCommands, JsonIsAcceptedByEveryQueryAndOnlyThere) {
    // Returns the json flag of whichever command was parsed, and checks on the way that the
    // command only reads.
    auto json_of = [](const Args& args) {
        const CliCommand command = command_of(args);
        EXPECT_TRUE(is_read_only(command)) << show(args);
        return std::visit(
            [](const auto& parsed) {
                // The requires test is resolved for each command type, so types without a json
                // member compile and give false. The visitor must return one type for all of them,
                // so json has to be a plain bool.
                if constexpr (requires { parsed.json; }) return parsed.json;
                return false;
            },
            command);
    };
    // The flag may stand before or after the values and next to other options. Refusals are
    // covered in the error table further down, with add, update and tree.
    const Args with_json[] = {
        {"list", "--json"},          {"list", "--upgradable", "--json"},
        {"list", "--json", "--orphans"}, {"info", "a", "--json"},
        {"files", "--json", "a"},     {"owner", "/x", "--json"},
        {"search", "--json", "lib"},  {"check", "--json"},
        {"check", "-q", "--json", "a"}, {"lock", "--json"},
        {"why", "--json", "a"},       {"--root", "/r", "why", "a", "--json"},
    };
    for (const auto& args : with_json) EXPECT_TRUE(json_of(args)) << show(args);
    for (const Args& args : {Args{"list"}, Args{"info", "a"}, Args{"why", "a"}}) {
        EXPECT_FALSE(json_of(args)) << show(args);
    }
    // The flag changes the output form only and must leave the chosen filter alone.
    EXPECT_EQ(std::get<List>(command_of({"list", "--orphans", "--json"})).filter,
              ListFilter::Orphans);
    EXPECT_EQ(std::get<Why>(command_of({"why", "--", "-x"})).name, "-x");
}

TEST(CliCommands, TreeTakesOneNameAndItsOptions) {
    struct Case {
        Args args;
        std::string name;
        bool reverse;
        // Keeps "no depth given" apart from a depth of 0, which is a valid value.
        std::optional<unsigned> depth;
        bool dot;
    };
    // "--depth=0" must give 0 and not an empty depth. Reverse, depth and dot can be combined, and
    // they may stand on either side of the name.
    const Case cases[] = {
        {{"tree", "app"}, "app", false, std::nullopt, false},
        {{"tree", "--reverse", "app"}, "app", true, std::nullopt, false},
        {{"tree", "app", "--depth", "2"}, "app", false, 2u, false},
        {{"tree", "--depth=0", "--dot", "app"}, "app", false, 0u, true},
        {{"tree", "--dot", "--reverse", "--depth", "10", "app"}, "app", true, 10u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const CliCommand command = command_of(c.args);
        const auto* tree = std::get_if<Tree>(&command);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->name, c.name);
        EXPECT_EQ(tree->reverse, c.reverse);
        EXPECT_EQ(tree->depth, c.depth);
        EXPECT_EQ(tree->dot, c.dot);
        EXPECT_TRUE(is_read_only(command));
    }
    const std::pair<Args, Shell> shells[] = {{{"completion", "bash"}, Shell::Bash},
                                             {{"completion", "zsh"}, Shell::Zsh},
                                             {{"completion", "fish"}, Shell::Fish}};
    for (const auto& [args, shell] : shells) {
        // std::get throws when another command was parsed, so a wrong variant fails the test here.
        EXPECT_EQ(std::get<Completion>(command_of(args)).shell, shell) << show(args);
    }
}

TEST(CliErrors, NewOptionsMisusedAreCommandLineErrors) {
    const std::string tree = "vesk tree [OPTIONS] <NAME>";
    // A depth is made of digits only, so "+1", "1.5" and "two" are not whole numbers. "-1" starts
    // with a dash and is therefore reported as a missing value instead. 99999999999 has valid
    // digits but exceeds 4294967295, the largest 32-bit unsigned value, and gets its own message.
    // tree and why take exactly one name, so a second one is quoted in the error.
    const ErrorCase cases[] = {
        {{"tree"}, tree, "<NAME>"},
        {{"tree", "a", "b"}, tree, "'b'"},
        {{"tree", "a", "--depth"}, tree, "a value is required for '--depth <N>'"},
        {{"tree", "a", "--depth", "-1"}, tree, "a value is required for '--depth <N>'"},
        {{"tree", "a", "--depth", "two"}, tree, "'two' for '--depth <N>': not a whole number"},
        {{"tree", "a", "--depth=1.5"}, tree, "not a whole number"},
        {{"tree", "a", "--depth", "+1"}, tree, "not a whole number"},
        {{"tree", "a", "--depth", "99999999999"}, tree, "too large"},
        {{"tree", "a", "--depth", "1", "--depth", "2"}, tree, "multiple"},
        {{"tree", "a", "--json"}, tree, "'--json'"},
        {{"why"}, "vesk why [OPTIONS] <NAME>", "<NAME>"},
        {{"why", "a", "b"}, "vesk why [OPTIONS] <NAME>", "'b'"},
        {{"why", "a", "--json", "--json"}, "vesk why [OPTIONS] <NAME>", "multiple"},
        {{"list", "--json=yes"}, "vesk list [OPTIONS]", "'yes'"},
        {{"add", "--json", "a"}, kAddUsage, "'--json'"},
        {{"update", "--json"}, "vesk update", "'--json'"},
        {{"completion"}, "vesk completion <SHELL>", "<SHELL>"},
        {{"completion", "tcsh"}, "vesk completion <SHELL>", "'tcsh'"},
        {{"completion", "bash", "zsh"}, "vesk completion <SHELL>", "'zsh'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        const Exit exit = exit_of(c.args);
        EXPECT_EQ(exit.status, 2);
        EXPECT_FALSE(exit.to_stdout);
        EXPECT_NE(exit.text.find(c.mention), std::string::npos) << exit.text;
        EXPECT_NE(exit.text.find("Usage: " + c.usage + "\n"), std::string::npos) << exit.text;
    }
}

TEST(CliCommands, LockTakesNothingAndOnlyReads) {
    // The root is accepted on both sides of the command word, and it does not count as a value of
    // lock.
    for (const Args& args : {Args{"lock"}, Args{"-r", "/x", "lock"}, Args{"lock", "--root=/x"}}) {
        SCOPED_TRACE(show(args));
        const CliCommand command = command_of(args);
        EXPECT_TRUE(std::holds_alternative<Lock>(command));
        EXPECT_TRUE(is_read_only(command));
    }
    const std::string help = exit_of({"lock", "--help"}).text;
    // This help opens with a description and a blank line, while the help of add, remove and
    // update starts at the usage line. The usage carries no [OPTIONS] although the root is
    // accepted.
    EXPECT_TRUE(
        help.starts_with("Print the installed packages as a lock file\n\nUsage: vesk lock\n"))
        << help;
    EXPECT_NE(exit_of({"help", "add"}).text.find("--locked <FILE>"), std::string::npos);
    EXPECT_NE(exit_of({"--help"}).text.find("\n  lock     "), std::string::npos);
}

}  // namespace
}  // namespace vesk::main
