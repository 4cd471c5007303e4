/*
 * Checks how provides, conflicts and replaces entries are matched and validated, and how they are
 * kept in the cache database. The matching and validating functions work on plain text and are run
 * through tables of cases. The database test follows one cache through its life: lookups before
 * the table exists, then creating it, storing, storing again and deleting a repository, so its
 * steps depend on their order.
 */
#include "store/relations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/cache_db.hpp"
#include "test_support.hpp"

namespace vesk::store {
namespace {

using test_support::TempDir;

// A request without a version accepts any version of the provided name, while one with a version
// needs exactly that version, so a bare "mta" does not satisfy "mta@2". The pairs mtax/mta, m/mta
// and mta@2/mta@20 catch a comparison by prefix.
TEST(Relations, ProvidesSatisfyOnlyTheirOwnVersion) {
    struct Case {
        const char* provided;
        const char* request;
        bool satisfies;
    };
    const Case cases[] = {
        {"mta", "mta", true},       {"mta@2", "mta", true},    {"mta@2", "mta@2", true},
        {"mta", "mta@2", false},    {"mta@1", "mta@2", false}, {"mtax", "mta", false},
        {"mta@2", "mta@20", false}, {"m", "mta", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(provide_satisfies(c.provided, c.request), c.satisfies)
            << c.provided << " for " << c.request;
    }
}

TEST(Relations, ConflictsMatchNamesVersionsAndProvides) {
    struct Case {
        const char* conflict;
        const char* name;
        const char* version;
        std::vector<std::string> provides;
        bool matches;
    };
    // A conflict can hit the package itself or a name it provides. A provided name has its own
    // version or none: package z at version 3 providing a bare "y" does not match "y@3", because
    // z's version is not lent to "y".
    const Case cases[] = {
        {"y", "y", "1", {}, true},       {"y@1", "y", "1", {}, true},
        {"y@1", "y", "2", {}, false},    {"y", "z", "1", {"y"}, true},
        {"y", "z", "1", {"y@3"}, true},  {"y@3", "z", "1", {"y@3"}, true},
        {"y@3", "z", "3", {"y"}, false}, {"y", "yy", "1", {"x"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conflict_matches(c.conflict, c.name, c.version, c.provides), c.matches)
            << c.conflict << " against " << c.name << "@" << c.version;
    }
}

TEST(Relations, EntriesMustBeUsableRequestsOrNames) {
    // std::nullopt means the entry is usable. A version may itself hold "@", as in "a@1@2", but
    // neither side of the first one may be empty.
    for (const char* good : {"a", "a@1", "a@1@2", "lib-x.so"}) {
        EXPECT_EQ(invalid_request(good), std::nullopt) << good;
    }
    for (const char* bad : {"", "@1", "a@", "a/b", "..", ".", "a,b@1"}) {
        EXPECT_NE(invalid_request(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(invalid_replaced_name("old"), std::nullopt);
    // A replaced entry is a name alone, so "old@1" is refused here although it is a valid request.
    for (const char* bad : {"", "old@1", "a/b", ".."}) {
        EXPECT_NE(invalid_replaced_name(bad), std::nullopt) << bad;
    }
}

TEST(Relations, CacheRowsFollowTheirVersionAndReadAsEmptyWithoutTheTable) {
    TempDir tmp;
    auto db = open_cache_db_at(tmp.path, tmp.path + "/sync.db");
    ASSERT_TRUE(db) << db.error().message;
    // Before update made the table, lookups find nothing instead of failing.
    auto none = find_cached_providers(db->get(), "core", "mta");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(delete_cached_relations(db->get(), "core"));

    ASSERT_TRUE(create_cached_relations(db->get()));
    const Relations first{{"mta", "smtp@2"}, {"sendmail"}, {"exim3"}};
    ASSERT_TRUE(store_cached_relations(db->get(), "core", "exim", "1", first));
    // The same package and version in a second repository shows later that storing and deleting
    // are confined to one repository.
    ASSERT_TRUE(store_cached_relations(db->get(), "extra", "exim", "1", {{"mta"}, {}, {}}));
    auto read = cached_relations(db->get(), "core", "exim", "1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->provides, first.provides);
    EXPECT_EQ(read->conflicts, first.conflicts);
    EXPECT_EQ(read->replaces, first.replaces);

    auto versioned = find_cached_providers(db->get(), "core", "smtp@2");
    ASSERT_TRUE(versioned);
    ASSERT_EQ(versioned->size(), 1u);
    EXPECT_EQ((*versioned)[0].name, "exim");
    auto replacers = find_cached_replacers(db->get(), "core", "exim3");
    ASSERT_TRUE(replacers);
    EXPECT_EQ(replacers->size(), 1u);

    // Storing a version again replaces its rows; deleting a repository leaves the others.
    ASSERT_TRUE(store_cached_relations(db->get(), "core", "exim", "1", {{"mta"}, {}, {}}));
    // exim provided "smtp@2" before, which would satisfy this request; finding nothing proves the
    // old rows were removed and not merely added to.
    EXPECT_TRUE(find_cached_providers(db->get(), "core", "smtp")->empty());
    ASSERT_TRUE(delete_repository_rows(db->get(), "core"));
    EXPECT_TRUE(find_cached_providers(db->get(), "core", "mta")->empty());
    EXPECT_EQ(find_cached_providers(db->get(), "extra", "mta")->size(), 1u);
}

}  // namespace
}  // namespace vesk::store
