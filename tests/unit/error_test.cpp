/*
 * Pins down how an Error, a message with an ordered list of causes, is rendered by format_report,
 * extended by wrap and built from an errno value by os_error. The expected texts are spelled out
 * in full, so one changed space or newline in a report fails a case.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct ReportCase {
    Error error;
    std::string expected;
};

TEST(ErrorReport, FormatsMessageAndCauses) {
    const ReportCase cases[] = {
        {{"ERROR: plain", {}}, "ERROR: plain"},
        {{"ERROR: one", {"No such file or directory"}},
         "ERROR: one\n\nCaused by:\n    No such file or directory"},
        {{"top", {"middle", "bottom"}}, "top\n\nCaused by:\n    0: middle\n    1: bottom"},
        {{"ERROR: Hash mismatch for /a. \nExpected: x\nFound y", {}},
         "ERROR: Hash mismatch for /a. \nExpected: x\nFound y"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_report(c.error), c.expected);
}

TEST(ErrorReport, NumbersPastNineStayRightAligned) {
    // Eleven causes get the indexes 0 to 10. "10" follows three spaces where a one-digit index
    // follows four, which keeps the colons in one column.
    Error error{"top", {}};
    for (int i = 0; i < 11; ++i) error.causes.push_back("c");
    EXPECT_NE(format_report(error).find("\n   10: c"), std::string::npos);
}

TEST(ErrorWrap, OldMessageBecomesFirstCause) {
    Error inner{"inner", {"root cause"}};
    Error outer = wrap(inner, "outer");
    EXPECT_EQ(outer.message, "outer");
    EXPECT_EQ(outer.causes, (std::vector<std::string>{"inner", "root cause"}));
}

TEST(ErrorOs, CarriesStrerrorText) {
    EXPECT_EQ(os_error(ENOENT).message, "No such file or directory");
    EXPECT_TRUE(os_error(ENOENT).causes.empty());
}

}  // namespace
}  // namespace vesk
