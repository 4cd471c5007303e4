/*
 * Checks how settings text is parsed into a Settings value plus warnings, and how environment
 * variables are then laid over it. Most tests pass a string to parse_settings and compare either
 * the resulting fields or the exact error message. The environment tests start from a Settings
 * value filled in by hand and feed variables through a lookup function backed by one map that they
 * share, so each sets the map before the call that reads it.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vesk::config {
namespace {

using Names = std::vector<std::string>;
// Passed along with the text, which the tests supply themselves; the expected messages show it as
// the prefix before the line number.
constexpr std::string_view kFile = "/etc/vesk/vesk.conf";

TEST(Settings, MissingKeysKeepTheirDefaults) {
    auto parsed = parse_settings("", kFile);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const Settings& s = parsed->settings;
    EXPECT_EQ(s.timeout_seconds, 30u);
    EXPECT_EQ(s.parallel_downloads, 5u);
    EXPECT_EQ(s.hold_packages, Names{});
    EXPECT_EQ(s.protected_paths, Names{"/etc"});
    EXPECT_EQ(s.log, "/var/log/vesk.log");
    EXPECT_EQ(s.version_order, formats::VersionOrder::text);
    EXPECT_TRUE(parsed->warnings.empty());
}

TEST(Settings, ReadsEachKeyWithBlanksCommentsAndLineEnds) {
    // The last line has no newline and must still be read. The indented '# Log' line must count as
    // a comment, or '/nowhere' would be a candidate for the log path. Timeout 0 is the lowest
    // value allowed and means no limit.
    const std::string text =
        "# vesk settings\n"
        "\n"
        "  Timeout\t=  0 \n"
        "ParallelDownloads=20\r\n"
        "HoldPackages = zlib \t libc\n"
        "ProtectedPaths = /etc /usr/local/etc\n"
        "  # Log = /nowhere\n"
        "VersionOrder = natural\n"
        "Log = /var/log/other.log";
    auto parsed = parse_settings(text, kFile);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const Settings& s = parsed->settings;
    EXPECT_EQ(s.timeout_seconds, 0u);
    EXPECT_EQ(s.parallel_downloads, 20u);
    EXPECT_EQ(s.hold_packages, (Names{"zlib", "libc"}));
    EXPECT_EQ(s.protected_paths, (Names{"/etc", "/usr/local/etc"}));
    EXPECT_EQ(s.log, "/var/log/other.log");
    EXPECT_EQ(s.version_order, formats::VersionOrder::natural);
}

TEST(Settings, AHashAfterABlankStartsAComment) {
    const std::string text =
        "Timeout = 12        # seconds\n"
        "ParallelDownloads\t= 3\t# tab before it\n"
        "HoldPackages = libc # kernel\n"
        "ProtectedPaths = /etc/a#b /srv\n"  // a "#" inside a word belongs to it
        "Log =   # turned off\n";
    auto parsed = parse_settings(text, kFile);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const Settings& s = parsed->settings;
    EXPECT_EQ(s.timeout_seconds, 12u);
    EXPECT_EQ(s.parallel_downloads, 3u);
    EXPECT_EQ(s.hold_packages, Names{"libc"});
    EXPECT_EQ(s.protected_paths, (Names{"/etc/a#b", "/srv"}));
    // The comment is cut off first and the blanks are trimmed, so the value is empty, which
    // replaces the default log path.
    EXPECT_EQ(s.log, "");
    EXPECT_TRUE(parsed->warnings.empty());
    // What is left before the comment is still checked.
    auto bad = parse_settings("\nTimeout # 5\n", kFile);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "ERROR: /etc/vesk/vesk.conf:2: expected 'Key = Value'");
}

// A key with an empty value differs from a missing key: without the ProtectedPaths line the list
// would be {"/etc"}, and with it the list is empty. Blanks around '=' make no difference.
TEST(Settings, EmptyValuesClearListsAndTheLog) {
    auto parsed = parse_settings("ProtectedPaths =\nLog =\nHoldPackages=\n", kFile);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->settings.protected_paths, Names{});
    EXPECT_EQ(parsed->settings.log, "");
    EXPECT_EQ(parsed->settings.hold_packages, Names{});
}

TEST(Settings, TheLastOfARepeatedKeyWins) {
    auto parsed = parse_settings("Timeout = 5\nTimeout = 7\n", kFile);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->settings.timeout_seconds, 7u);
}

TEST(Settings, UnknownKeysWarnWithTheirLineAndAreCaseSensitive) {
    auto parsed = parse_settings("timeout = 5\n\nColour = yes\nTimeout = 9\n", kFile);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->warnings, (Names{"WARN: /etc/vesk/vesk.conf:1: unknown setting 'timeout'",
                                       "WARN: /etc/vesk/vesk.conf:3: unknown setting 'Colour'"}));
    EXPECT_EQ(parsed->settings.timeout_seconds, 9u);
}

TEST(Settings, BadLinesFailWithFileLineAndWhy) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The numeric cases sit just outside the limits: -1 and 1000001 for 0 to 1000000, and 0 for 1
    // to 20. '5s' shows that trailing characters are refused instead of being dropped after the 5.
    // In a list, one bad word fails the whole line and the message quotes that word alone, as with
    // 'etc' after the valid '/etc'. An empty value is an error for Timeout and VersionOrder,
    // though it is accepted for Log and the lists.
    const Case cases[] = {
        {"Timeout 5\n", "ERROR: /etc/vesk/vesk.conf:1: expected 'Key = Value'"},
        {"\n= 5\n", "ERROR: /etc/vesk/vesk.conf:2: no setting name before '='"},
        {"Timeout = -1\n",
         "ERROR: /etc/vesk/vesk.conf:1: Timeout must be a whole number of seconds from 0 (no "
         "limit) to 1000000, not '-1'"},
        {"Timeout = 1000001\n",
         "ERROR: /etc/vesk/vesk.conf:1: Timeout must be a whole number of seconds from 0 (no "
         "limit) to 1000000, not '1000001'"},
        {"Timeout =\n",
         "ERROR: /etc/vesk/vesk.conf:1: Timeout must be a whole number of seconds from 0 (no "
         "limit) to 1000000, not ''"},
        {"ParallelDownloads = 0\n",
         "ERROR: /etc/vesk/vesk.conf:1: ParallelDownloads must be a whole number from 1 to 20, "
         "not '0'"},
        {"ParallelDownloads = 5s\n",
         "ERROR: /etc/vesk/vesk.conf:1: ParallelDownloads must be a whole number from 1 to 20, "
         "not '5s'"},
        {"ProtectedPaths = /etc etc\n",
         "ERROR: /etc/vesk/vesk.conf:1: ProtectedPaths entries must be absolute paths, not "
         "'etc'"},
        {"HoldPackages = zlib a/b\n", "ERROR: /etc/vesk/vesk.conf:1: 'a/b' is not a package name"},
        {"HoldPackages = ..\n", "ERROR: /etc/vesk/vesk.conf:1: '..' is not a package name"},
        {"HoldPackages = zlib@1.0\n",
         "ERROR: /etc/vesk/vesk.conf:1: 'zlib@1.0' is not a package name"},
        {"Log = var/log/vesk.log\n",
         "ERROR: /etc/vesk/vesk.conf:1: Log must be an absolute path or empty, not "
         "'var/log/vesk.log'"},
        {"VersionOrder = Natural\n",
         "ERROR: /etc/vesk/vesk.conf:1: VersionOrder must be 'text' or 'natural', not "
         "'Natural'"},
        {"VersionOrder =\n",
         "ERROR: /etc/vesk/vesk.conf:1: VersionOrder must be 'text' or 'natural', not ''"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings(c.text, kFile);
        // A case that parses by mistake ends the whole test here, since there would be no error to
        // read below.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

// The environment of one test, looked up through a plain function as ::getenv is.
std::map<std::string, std::string> environment;
// Gives null for a name that is not in the map, so an unset variable can be told from an empty
// one. The pointer refers to the string held in the map and is good only until that entry is
// changed or removed.
const char* lookup(const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
}

TEST(Settings, TheEnvironmentOverridesTheFile) {
    Settings settings;
    settings.timeout_seconds = 9;
    settings.parallel_downloads = 2;
    // Assigning replaces the whole map, so each call sees one variable. The download count
    // therefore has to stay at 2 here, and the second call, with VESK_TIMEOUT gone, changes only
    // the count to 7.
    environment = {{"VESK_TIMEOUT", "4"}};
    ASSERT_TRUE(apply_environment(settings, lookup, true));
    EXPECT_EQ(settings.timeout_seconds, 4u);
    EXPECT_EQ(settings.parallel_downloads, 2u);
    environment = {{"VESK_PARALLEL_DOWNLOADS", "7"}};
    ASSERT_TRUE(apply_environment(settings, lookup, true));
    EXPECT_EQ(settings.parallel_downloads, 7u);
}

// The last argument selects strict handling. With it, a bad value is returned as an error that
// names the variable instead of a file and line.
TEST(Settings, ABadVariableFailsOnlyWhenStrict) {
    Settings settings;
    settings.timeout_seconds = 9;
    environment = {{"VESK_TIMEOUT", "soon"}};
    auto strict = apply_environment(settings, lookup, true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message,
              "ERROR: VESK_TIMEOUT must be a whole number of seconds from 0 (no limit) to "
              "1000000, not 'soon'");
    // The same bad value is still in the map. Without strict handling the call succeeds and the
    // earlier timeout of 9 is kept, neither cleared nor reset to the default of 30.
    ASSERT_TRUE(apply_environment(settings, lookup, false));
    EXPECT_EQ(settings.timeout_seconds, 9u);
    // 21 is one above the upper limit, so the variable is held to the same 1 to 20 range as the
    // file setting.
    environment = {{"VESK_PARALLEL_DOWNLOADS", "21"}};
    auto parallel = apply_environment(settings, lookup, true);
    ASSERT_FALSE(parallel);
    EXPECT_EQ(parallel.error().message,
              "ERROR: VESK_PARALLEL_DOWNLOADS must be a whole number from 1 to 20, not '21'");
    // The map outlives the test, so it is emptied to keep these values from reaching a later one
    // in the same process.
    environment.clear();
}

// A held name must equal the package name in full: 'lib' is a prefix of the held 'libc', and
// 'zlib2' extends the held 'zlib', yet neither counts as held.
TEST(Settings, HeldNamesMatchWhole) {
    Settings settings;
    settings.hold_packages = {"zlib", "libc"};
    EXPECT_TRUE(is_held(settings, "libc"));
    EXPECT_FALSE(is_held(settings, "lib"));
    EXPECT_FALSE(is_held(settings, "zlib2"));
}

}  // namespace
}  // namespace vesk::config
