#include "formats/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::formats {
namespace {

TEST(Version, ComparesUnderEachOrder) {
    struct Case {
        std::string a, b;
        int text, natural;  // the sign of compare_versions(a, b)
    };
    const Case cases[] = {
        {"1.10", "1.9", -1, 1},
        {"10.0", "9.0", -1, 1},
        {"1.0", "1.0", 0, 0},
        {"1.0.1", "1.0", 1, 1},  // a text that runs out first comes first
        {"1.0-rc1", "1.0", 1, 1},
        {"2.0-rc10", "2.0-rc9", -1, 1},  // every run of digits counts, not only the first
        {"1.2a", "1.2b", -1, -1},        // other bytes as bytes
        {"1.007", "1.7", -1, -1},        // equal numbers: the bytes decide, so none tie
        {"1.7", "1.007", 1, 1},
        {"0", "00", -1, -1},
        {"99999999999999999999999", "100000000000000000000000", 1, -1},  // beyond 64 bits
        {"1.x", "1.10", 1, 1},  // a letter after a digit run's start: byte order
        {"", "0", -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b, VersionOrder::text), c.text) << c.a << " " << c.b;
        EXPECT_EQ(compare_versions(c.a, c.b, VersionOrder::natural), c.natural)
            << c.a << " " << c.b;
        EXPECT_EQ(compare_versions(c.b, c.a, VersionOrder::natural), -c.natural)
            << c.b << " " << c.a;
    }
}

TEST(Version, AnUpgradeIsAnyOtherVersionByTextAndOnlyALaterOneNaturally) {
    EXPECT_TRUE(is_upgrade("1.10", "1.9", VersionOrder::text));
    EXPECT_FALSE(is_upgrade("1.10", "1.9", VersionOrder::natural));
    EXPECT_TRUE(is_upgrade("1.9", "1.10", VersionOrder::natural));
    EXPECT_FALSE(is_upgrade("1.9", "1.9", VersionOrder::text));
    EXPECT_FALSE(is_upgrade("1.9", "1.9", VersionOrder::natural));
}

}  // namespace
}  // namespace vesk::formats
