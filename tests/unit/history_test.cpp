/*
 * Fixes the exact wording of the log stamps and install events.
 */
#include "commands/history.hpp"

#include <gtest/gtest.h>

namespace vesk::commands {
namespace {

TEST(History, StampsAreUtcSecondsInBrackets) {
    EXPECT_EQ(stamp(0), "[1970-01-01T00:00:00Z] ");
    EXPECT_EQ(stamp(1700000000), "[2023-11-14T22:13:20Z] ");
    // 2000 divides by 100 and by 400, so it is a leap year; a rule that stops at the century
    // exception would print 1 March.
    EXPECT_EQ(stamp(951782400), "[2000-02-29T00:00:00Z] ");
}

TEST(History, AnInstallIsNamedByWhatWasThereBefore) {
    struct Case {
        std::optional<std::string> previous;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "installed p (1.1)"},
        {"1.1", "reinstalled p (1.1)"},
        {"1.0", "upgraded p (1.0 -> 1.1)"},
        {"2.0", "upgraded p (2.0 -> 1.1)"},  // any other version, newer or not
    };
    for (const auto& c : cases) EXPECT_EQ(install_event("p", c.previous, "1.1"), c.expected);
}

}  // namespace
}  // namespace vesk::commands
