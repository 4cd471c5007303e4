#include "config/transaction_hooks.hpp"

#include <gtest/gtest.h>

#include "commands/transaction_hooks.hpp"

namespace vesk {
namespace {

using config::HookOperation;
using config::HookTargetType;
using config::HookWhen;

constexpr std::string_view kAction = "[Action]\nWhen = PostTransaction\nExec = /bin/true\n";

TEST(TransactionHookReader, ReadsEveryKey) {
    const auto hook = config::parse_hook(
        "ldconfig",
        "# refresh the linker cache\n"
        "[Trigger]\nOperation = Install\nOperation = Upgrade\nType = Path\n"
        "Target = usr/lib/*.so*   # libraries\nTarget = !usr/lib/debug/*\n\n"
        "[Trigger]\r\nOperation = Remove\r\nType = Package\r\nTarget = glibc\r\n"
        "[Action]\nDescription = Updating the linker cache\nWhen = PostTransaction\n"
        "Exec = /sbin/ldconfig  -X\t-v\nNeedsTargets\n");
    ASSERT_TRUE(hook) << hook.error().line << ": " << hook.error().why;
    EXPECT_EQ(hook->name, "ldconfig");
    ASSERT_EQ(hook->triggers.size(), 2u);
    EXPECT_EQ(hook->triggers[0].operations,
              (std::vector{HookOperation::install, HookOperation::upgrade}));
    EXPECT_EQ(hook->triggers[0].type, HookTargetType::path);
    EXPECT_EQ(hook->triggers[0].targets,
              (std::vector<std::string>{"usr/lib/*.so*", "!usr/lib/debug/*"}));
    EXPECT_EQ(hook->triggers[1].operations, std::vector{HookOperation::remove});
    EXPECT_EQ(hook->triggers[1].type, HookTargetType::package);
    EXPECT_EQ(hook->description, "Updating the linker cache");
    EXPECT_EQ(hook->when, HookWhen::post_transaction);
    EXPECT_EQ(hook->exec, (std::vector<std::string>{"/sbin/ldconfig", "-X", "-v"}));
    EXPECT_TRUE(hook->needs_targets);
    EXPECT_FALSE(hook->abort_on_fail);

    const auto pre = config::parse_hook(
        "snap", "[Trigger]\nOperation = Remove\nType = Package\nTarget = *\n[Action]\n"
                "When = PreTransaction\nExec = /usr/bin/snap\nAbortOnFail\n");
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->description, "snap");  // the file's name when none is given
    EXPECT_EQ(pre->when, HookWhen::pre_transaction);
    EXPECT_TRUE(pre->abort_on_fail);
}

TEST(TransactionHookReader, FaultsNameTheirLine) {
    const std::string trigger = "[Trigger]\nOperation = Install\nType = Path\nTarget = *\n";
    struct Case {
        std::string text;
        std::size_t line;
        std::string why;
    };
    const Case cases[] = {
        {"Operation = Install\n", 1, "'Operation' outside a section"},
        {"[Triggers]\n", 1, "unknown section '[Triggers]'"},
        {"[Trigger]\nOperation = Instal\n", 2, "unknown operation 'Instal'"},
        {"[Trigger]\nType = File\n", 2, "unknown type 'File'"},
        {"[Trigger]\nType = Path\nType = Path\n", 3, "Type given twice"},
        {"[Trigger]\nTarget =\n", 2, "Target without a value"},
        {"[Trigger]\nTarget\n", 2, "'Target' without a value"},
        {"[Trigger]\nWhen = PostTransaction\n", 2, "unknown key 'When' in [Trigger]"},
        {trigger + "[Action]\nWhen = Later\n", 6, "unknown time 'Later'"},
        {trigger + "[Action]\nExec =\n", 6, "Exec without a program"},
        {trigger + "[Action]\nExec = a\nExec = b\n", 7, "Exec given twice"},
        {trigger + "[Action]\nNeedsTargets = yes\n", 6, "NeedsTargets takes no value"},
        {trigger + "[Action]\nRun = x\n", 6, "unknown key 'Run' in [Action]"},
        {trigger + std::string(kAction) + "[Action]\n", 8, "a second [Action] section"},
        {std::string(kAction), 3, "no [Trigger] section"},
        {"[Trigger]\nType = Path\nTarget = *\n" + std::string(kAction), 1,
         "[Trigger] without an Operation"},
        {"[Trigger]\nOperation = Install\n" + std::string(kAction), 1,
         "[Trigger] without a Target"},
        {trigger, 4, "no [Action] section"},
        {trigger + "[Action]\nExec = /bin/true\n", 5, "[Action] without When"},
        {trigger + "[Action]\nWhen = PostTransaction\n", 5, "[Action] without Exec"},
        {trigger + "[Action]\nWhen = PreTransaction\nExec = x\n", 1,
         "a PreTransaction hook takes Package targets only"},
        {trigger + std::string(kAction) + "AbortOnFail\n", 5,
         "AbortOnFail is for PreTransaction hooks only"},
        {"[Trigger]\nTarget = \xff\n", 1, "not valid UTF-8"},
        {"", 1, "no [Trigger] section"},
    };
    for (const auto& c : cases) {
        const auto hook = config::parse_hook("h", c.text);
        ASSERT_FALSE(hook) << c.text;
        EXPECT_EQ(hook.error().line, c.line) << c.text;
        EXPECT_EQ(hook.error().why, c.why) << c.text;
    }
}

TEST(TransactionHookReader, TargetsMatchWithExclusions) {
    struct Case {
        std::vector<std::string> patterns;
        std::string target;
        bool matched;
    };
    const Case cases[] = {
        {{"/usr/lib/*"}, "/usr/lib/x/libx.so.1", true},  // "*" crosses "/" without flags
        {{"/usr/lib/*"}, "/usr/libexec/x", false},
        {{"/usr/lib/*", "!/usr/lib/debug/*"}, "/usr/lib/debug/x", false},
        {{"!/usr/lib/debug/*", "/usr/lib/*"}, "/usr/lib/debug/x", false},  // order does not matter
        {{"!b"}, "a", false},  // exclusions alone match nothing
        {{"lib?", "!libc"}, "libz", true},
        {{"[ab]*"}, "bash", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::matches_targets(c.patterns, c.target), c.matched) << c.target;
    }
}

TEST(TransactionHookMatching, TargetsOfTheOperationsTakenSortedOnce) {
    auto hook = config::parse_hook("h",
                                   "[Trigger]\nOperation = Install\nType = Path\nTarget = /usr/*\n"
                                   "[Trigger]\nOperation = Install\nOperation = Remove\n"
                                   "Type = Path\nTarget = /usr/lib/*\n"
                                   "[Trigger]\nOperation = Upgrade\nType = Package\nTarget = u*\n" +
                                       std::string(kAction));
    ASSERT_TRUE(hook);
    const std::vector<commands::PackageChange> changes = {
        {HookOperation::install, "b", {"/usr/lib/b.so", "/etc/b.conf", "/usr/bin/b"}},
        {HookOperation::remove, "gone", {"/usr/lib/gone.so", "/usr/bin/gone"}},
        {HookOperation::upgrade, "up", {"/usr/lib/up.so"}},
        {HookOperation::install, "a", {"/usr/lib/b.so"}},
    };
    EXPECT_EQ(commands::matched_targets(*hook, changes),
              (std::vector<std::string>{"/usr/bin/b", "/usr/lib/b.so", "/usr/lib/gone.so", "up"}));
}

}  // namespace
}  // namespace vesk
