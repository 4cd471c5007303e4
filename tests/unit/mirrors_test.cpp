/*
 * Checks how downloads find alternative servers and what is remembered about repository indexes.
 * Mirror lines are parsed into pairs of base and mirror, the pairs give an ordered list of bases
 * for a configured one, and a URL is moved from one base to another. A tally of failures then
 * decides which base in such a list is tried next. The last test stores, replaces and forgets the
 * index validators of a repository in a cache database.
 */
#include "config/mirrors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/failover.hpp"
#include "store/cache_db.hpp"
#include "store/index_validators.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using test_support::TempDir;

TEST(Mirrors, ParsesLinesCommentsAndBlanks) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"http://a http://m1\nhttp://a/ http://m2\n",
         {{"http://a", "http://m1"}, {"http://a/", "http://m2"}}},
        {"# comment\n\n  \t http://a \t  http://m  \r\n", {{"http://a", "http://m"}}},
        {"http://a http://m # the second office\nhttp://a\thttp://n\t# tab\n",
         {{"http://a", "http://m"}, {"http://a", "http://n"}}},
        {"http://a#x http://m#y\n", {{"http://a#x", "http://m#y"}}},  // "#" inside a word
        {"http://a http://m", {{"http://a", "http://m"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        const auto parsed = config::parse_mirrors(c.text, "m.conf");
        for (const auto& m : parsed.mirrors) got.emplace_back(m.base_url, m.mirror_url);
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_TRUE(parsed.warnings.empty()) << c.text;
    }
}

TEST(Mirrors, LinesThatAreNotMirrorsWarnWithTheirNumberAndAreSkipped) {
    const auto parsed = config::parse_mirrors(
        "# mirrors\nhttp://a\nhttp://a http://m\n\nhttp://a http://m extra # note\n", "m.conf");
    ASSERT_EQ(parsed.mirrors.size(), 1u);
    EXPECT_EQ(parsed.mirrors[0].mirror_url, "http://m");
    EXPECT_EQ(parsed.warnings,
              (std::vector<std::string>{"WARN: m.conf:2: expected 'BASE_URL MIRROR_BASE_URL'",
                                        "WARN: m.conf:5: expected 'BASE_URL MIRROR_BASE_URL'"}));
}

TEST(Mirrors, BasesFollowTheConfiguredOneInFileOrder) {
    const auto mirrors = config::parse_mirrors(
                             "http://a/ http://m1\nhttp://b http://other\nhttp://a// "
                             "http://m2/\nhttp://ab http://x\n",
                             "m.conf")
                             .mirrors;
    EXPECT_EQ(config::bases_of("http://a", mirrors),
              (std::vector<std::string>{"http://a", "http://m1", "http://m2/"}));
    EXPECT_EQ(config::bases_of("http://c", mirrors), std::vector<std::string>{"http://c"});
}

TEST(Mirrors, ReplacesTheBaseOnlyAtASlashBoundary) {
    struct Case {
        std::string url, from, to, expected;
    };
    // An empty result means the URL is not under the base. "core2" begins with "core" but the next
    // character is no slash, so it is left alone. Slashes at the end of either base don't double
    // in the result, and a URL equal to the base becomes the new base.
    const Case cases[] = {
        {"http://a/core/p-1.tar.zst", "http://a/core", "http://m/x", "http://m/x/p-1.tar.zst"},
        {"http://a/core/p-1.tar.zst", "http://a/core/", "http://m/x/", "http://m/x/p-1.tar.zst"},
        {"http://a/core2/p-1.tar.zst", "http://a/core", "http://m", ""},
        {"http://b/core/p-1.tar.zst", "http://a/core", "http://m", ""},
        {"http://a/core", "http://a/core", "http://m", "http://m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::replace_base(c.url, c.from, c.to), c.expected) << c.url << " " << c.from;
    }
}

TEST(Mirrors, AMissingFileIsNoMirrorsAndAnUnreadableOneAnError) {
    TempDir tmp;
    system::Root root{tmp.path};
    auto none = config::read_mirrors(root);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());
    // A folder at the file's path makes it exist without being readable as a file.
    std::filesystem::create_directories(tmp.path + "/etc/vesk/mirrors.conf");
    auto folder = config::read_mirrors(root);
    ASSERT_FALSE(folder);
    // The message gives the path as seen inside the root, without the temporary folder in front.
    EXPECT_EQ(folder.error().message, "ERROR: Cannot read /etc/vesk/mirrors.conf");
}

TEST(FailureTally, ABaseIsSkippedAfterItsThirdFailure) {
    net::FailureTally tally;
    const std::vector<std::string> bases{"http://a", "http://b/", "http://c"};
    // The search starts after the given index, so 0 yields 1 while nothing has failed.
    EXPECT_EQ(net::next_usable(tally, bases, 0), 1u);
    // Two failures leave the base usable; the third, two lines below, rules it out.
    for (int i = 0; i < 2; ++i) net::count_failure(tally, "http://b");
    EXPECT_TRUE(net::usable(tally, "http://b/"));
    net::count_failure(tally, "http://b//");  // the same base, however written
    EXPECT_FALSE(net::usable(tally, "http://b"));
    EXPECT_EQ(net::next_usable(tally, bases, 0), 2u);
    // Nothing follows index 2, and the size of the list, 3, says so.
    EXPECT_EQ(net::next_usable(tally, bases, 2), 3u);
}

TEST(IndexValidators, StoredReplacedAndForgottenInATableOfTheirOwn) {
    TempDir tmp;
    auto db = store::open_cache_db_at(tmp.path, tmp.path + "/sync.db");
    ASSERT_TRUE(db) << db.error().message;
    auto none = store::find_validators(db->get(), "core");
    ASSERT_TRUE(none);
    // The outer result tells whether the query worked and the inner optional whether a row exists,
    // so absence is no error.
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store::forget_validators(db->get(), "core"));  // no table yet: nothing to do

    const store::IndexValidators first{
        "core", "http://a", "index.json", "\"e1\"", "Wed, 16 Dec 2026 10:00:00 GMT", 12};
    ASSERT_TRUE(store::store_validators(db->get(), first));
    // The same repository name replaces the earlier row as a whole: the empty etag is stored
    // rather than the old one kept.
    ASSERT_TRUE(
        store::store_validators(db->get(), {"core", "http://m", "index.json.sig", "", "", 3}));
    auto found = store::find_validators(db->get(), "core");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(((*found)->base_url), "http://m");
    EXPECT_EQ(((*found)->document), "index.json.sig");
    EXPECT_EQ(((*found)->etag), "");
    EXPECT_EQ(((*found)->count), 3);
    ASSERT_TRUE(store::forget_validators(db->get(), "core"));
    auto gone = store::find_validators(db->get(), "core");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace vesk
