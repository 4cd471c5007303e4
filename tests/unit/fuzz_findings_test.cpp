// Inputs that the fuzz targets in tests/fuzz turned up, kept as cases of their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/manifest.hpp"

namespace vesk {
namespace {

using Paths = std::vector<std::string>;

// Only a CR directly before a LF belongs to the line end: a last line that no LF ends keeps
// its CR as part of the path.
TEST(FuzzFindings, ManifestKeepsACarriageReturnThatNoLineFeedFollows) {
    struct Case {
        std::string text;
        Paths expected;
    };
    const Case cases[] = {
        {"/a\r\n/bb\r\n\r\n/c\r\r\n/dd\r", {"/a", "/bb", "/c\r", "/dd\r"}},
        {"/a\r", {"/a\r"}},
        {"/a\r\n\r", {"/a", "\r"}},
        {"/a\r\n", {"/a"}},
        {"/a\n\r\n/b", {"/a", "/b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(system::manifest_paths(c.text), c.expected) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace vesk
