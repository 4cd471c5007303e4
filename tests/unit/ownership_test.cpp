/*
 * Checks the records that say why a package is installed, which paths it owns, what it depends on
 * and which archive it came from. Small tables cover the pure rules for dependency names and
 * install reasons. The other tests share a fixture with a local and a cache database in a
 * temporary folder, call the store functions, and read the tables back with plain SQL. Installed
 * packages without such records are taken in from their manifests and the cached repository data;
 * registering and forgetting then replace or remove the rows of one package together.
 */
#include "store/ownership.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/add/ownership.hpp"
#include "store/archive_digests.hpp"
#include "store/cache_db.hpp"
#include "store/local_db.hpp"
#include "test_support.hpp"

namespace vesk::store {
namespace {

using test_support::query;
using test_support::Rows;
using test_support::TempDir;
using test_support::write_file;

TEST(DependencyNames, DropVersionsAndRepeatsKeepingTheFirstOrder) {
    struct Case {
        std::vector<std::string> depends;
        std::vector<std::string> names;
    };
    // The name ends at the first "@", so "x@1@2" gives "x". Versions go before repeats are looked
    // for, which is why "a@2" and "a@1" collapse into one "a".
    const Case cases[] = {
        {{}, {}},
        {{"lib@1.0", "zlib", "lib"}, {"lib", "zlib"}},
        {{"b", "a@2", "a@1", "b@3"}, {"b", "a"}},
        {{"x@1@2"}, {"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dependency_names(c.depends), c.names) << testing::PrintToString(c.depends);
    }
}

TEST(ReasonFor, NamedExplicitPulledInDependencyReinstallAndUpgradeKeep) {
    using add::NamedReason;
    struct Case {
        bool named;
        NamedReason rule;
        bool installed;
        std::optional<std::string> recorded;
        std::string reason;
    };
    // Installed with no recorded reason means untracked, and that counts as explicit under either
    // rule. A package that is neither named nor installed is a dependency even under Keep, as when
    // an upgrade pulls in something new.
    const Case cases[] = {
        // add: a named package is explicit, whatever was recorded
        {true, NamedReason::Explicit, false, std::nullopt, "explicit"},
        {true, NamedReason::Explicit, true, "dependency", "explicit"},
        // pulled in: dependency unless already recorded explicit (or installed untracked)
        {false, NamedReason::Explicit, false, std::nullopt, "dependency"},
        {false, NamedReason::Explicit, true, "dependency", "dependency"},
        {false, NamedReason::Explicit, true, "explicit", "explicit"},
        {false, NamedReason::Explicit, true, std::nullopt, "explicit"},
        // upgrade: the recorded reason stays
        {true, NamedReason::Keep, true, "dependency", "dependency"},
        {true, NamedReason::Keep, true, "explicit", "explicit"},
        {true, NamedReason::Keep, true, std::nullopt, "explicit"},
        {false, NamedReason::Keep, false, std::nullopt, "dependency"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(add::reason_for(c.named, c.rule, c.installed, c.recorded), c.reason)
            << c.named << " " << static_cast<int>(c.rule) << " " << c.installed << " "
            << c.recorded.value_or("-");
    }
}

// Member order matters here. The manifest path is built from tmp, so tmp must be declared first,
// and since members are destroyed in reverse, both database handles go before the folder object
// does.
class Ownerships : public ::testing::Test {
protected:
    TempDir tmp;
    std::string manifests = tmp.path + "/var/lib/vesk/manifest";
    Db local;
    Db cache;

    void SetUp() override {
        std::filesystem::create_directories(manifests);
        auto l = open_local_db_at(tmp.path + "/lib", tmp.path + "/lib/local.db");
        auto c = open_cache_db_at(tmp.path + "/cache", tmp.path + "/cache/sync.db");
        // Both results are checked before either is moved from, since a failed one holds no
        // database.
        ASSERT_TRUE(l && c);
        local = std::move(*l);
        cache = std::move(*c);
        // The tests query the ownership tables directly, so these must exist even where nothing
        // has been registered yet.
        ASSERT_TRUE(create_ownership_tables(local.get()));
    }

    // Adds the package row alone, with no reason, paths or dependencies, which is what makes a
    // package untracked.
    void installed(const std::string& name, const std::string& version = "1") {
        ASSERT_TRUE(insert_package(local.get(), name, version, "official"));
    }

    // Dependencies are one comma-separated string, as the cache keeps them. The "h" and "u" values
    // are fillers that no test here looks at.
    void cached(const std::string& name, const std::string& version, const std::string& repository,
                const std::string& depends) {
        auto stmt = prepare_store_version(cache.get());
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(store_version(stmt->get(), name, version, "h", "u", repository, depends));
    }

    // Also runs statements that change the database, such as the trigger and the stray rows below.
    Rows rows(const std::string& sql) { return query(local.get(), sql); }
};

TEST_F(Ownerships, TakingInDerivesPathsDependenciesAndReasonOfEachUntrackedPackage) {
    installed("plain", "1");
    // The carriage return, the blank line and the repeat must all vanish, leaving "/opt" and
    // "/opt/plain".
    write_file(manifests + "/plain.list", "/opt\r\n\n/opt/plain\n/opt/plain\n");
    // The record from "second" is stored first on purpose. The call below lists "first" before it,
    // so "x" must win by configured order and not by insertion order. The version 2 record must
    // not be used, because version 1 is installed.
    cached("plain", "1", "second", "y@1,z");
    cached("plain", "1", "first", "x");
    cached("plain", "2", "first", "newer");
    ASSERT_TRUE(create_cached_relations(cache.get()));
    // The target "wrong" would show up in the relations if they were taken from a different
    // repository than the dependencies.
    ASSERT_TRUE(store_cached_relations(cache.get(), "second", "plain", "1", {{"wrong"}, {}, {}}));
    ASSERT_TRUE(store_cached_relations(cache.get(), "first", "plain", "1", {{"mta"}, {}, {"old"}}));
    installed("elsewhere", "1");  // no manifest; listed only by an unconfigured repository
    // "third" is not among the repositories passed below, yet its dependency "w" is still
    // expected: with no configured match, another repository's record serves.
    cached("elsewhere", "1", "third", "w");
    installed("../evil", "1");  // never turned into a manifest path
    // This file sits exactly where the name would lead if joined to the manifest folder. Its path
    // is absent from package_files below, while the package still gets a reason.
    write_file(manifests + "/../evil.list", "/etc/passwd\n");
    installed("broken", "1");  // an unreadable manifest: stays untracked
    // The byte 0xff can't occur in UTF-8. No reason row is written for this package, so a later
    // run can take it in once the manifest is readable.
    write_file(manifests + "/broken.list", "/opt/\xff\n");
    installed("kept", "1");
    // Already tracked, so taking in must leave it alone; otherwise its reason would turn from
    // "dependency" to "explicit".
    ASSERT_TRUE(register_with_ownership(local.get(), "kept", "1",
                                        {"dependency", {"/opt/kept"}, {"plain"}}));

    ASSERT_TRUE(take_in_untracked(local.get(), cache.get(), {"first", "second"}, manifests));
    EXPECT_EQ(rows("SELECT name, reason FROM package_reasons ORDER BY name"),
              (Rows{{"../evil", "explicit"},
                    {"elsewhere", "explicit"},
                    {"kept", "dependency"},
                    {"plain", "explicit"}}));
    EXPECT_EQ(rows("SELECT name, path FROM package_files ORDER BY name, path"),
              (Rows{{"kept", "/opt/kept"}, {"plain", "/opt"}, {"plain", "/opt/plain"}}));
    EXPECT_EQ(rows("SELECT name, position, depends FROM package_depends ORDER BY name"),
              (Rows{{"elsewhere", "0", "w"}, {"kept", "0", "plain"}, {"plain", "0", "x"}}));
    // The rows come back as text, so "0" above would look the same for a position stored as a
    // string. Asking SQLite for the type settles it.
    EXPECT_EQ(rows("SELECT typeof(position) FROM package_depends LIMIT 1"), (Rows{{"integer"}}));
    // The relations come from the same repository's record as the dependencies.
    EXPECT_EQ(rows("SELECT name, kind, target FROM package_relations ORDER BY name, kind"),
              (Rows{{"plain", "provides", "mta"}, {"plain", "replaces", "old"}}));

    // States come back in the order of the names asked for. "broken" is installed without a
    // reason, while "absent" is not installed at all.
    auto states = package_states(local.get(), {"plain", "broken", "kept", "absent"});
    ASSERT_TRUE(states) << states.error().message;
    std::vector<std::pair<bool, std::optional<std::string>>> seen;
    for (const auto& state : *states) seen.emplace_back(state.installed, state.reason);
    EXPECT_EQ(seen, (decltype(seen){{true, "explicit"},
                                    {true, std::nullopt},
                                    {true, "dependency"},
                                    {false, std::nullopt}}));

    // Taking in again changes nothing; the broken one is simply tried again.
    ASSERT_TRUE(take_in_untracked(local.get(), cache.get(), {}, manifests));
    // Still four rows: "broken" has failed again and the tracked ones were not added twice.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM package_reasons"), (Rows{{"4"}}));
}

TEST_F(Ownerships, RegistrationReplacesTheRowsAndAFailureLeavesNothingHalfDone) {
    ASSERT_TRUE(
        register_with_ownership(local.get(), "p", "1", {"dependency", {"/a", "/b"}, {"x@1", "y"}}));
    // Path "/a" and dependency "x@1" belong to version 1 alone and must disappear; "/b" is in both
    // versions and must appear once.
    ASSERT_TRUE(register_with_ownership(local.get(), "p", "2", {"explicit", {"/b", "/c"}, {"y"}}));
    const Rows registered = {{"p", "2", "explicit", "/b"}, {"p", "2", "explicit", "/c"}};
    // The joins yield rows only if the package, its reason and its paths are all present, so one
    // query checks the three tables together.
    const std::string all =
        "SELECT p.name, p.version, r.reason, f.path FROM packages p JOIN package_reasons r "
        "USING (name) JOIN package_files f USING (name) ORDER BY f.path";
    EXPECT_EQ(rows(all), registered);
    EXPECT_EQ(rows("SELECT depends FROM package_depends"), (Rows{{"y"}}));

    // Makes each insert of a dependency fail. In SQLite, ABORT undoes just the failing statement
    // and keeps the transaction open, so the registration itself has to roll back whatever it
    // wrote before.
    rows(
        "CREATE TRIGGER refuse BEFORE INSERT ON package_depends "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The dependency list must not be empty, or the trigger would not fire.
    auto failed = register_with_ownership(local.get(), "p", "3", {"dependency", {"/d"}, {"z"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "refused");
    // The same failure for a name with no earlier rows: "q" must not remain as a package.
    auto fresh = register_with_ownership(local.get(), "q", "1", {"explicit", {"/q"}, {"z"}});
    ASSERT_FALSE(fresh);
    EXPECT_EQ(rows(all), registered);
    EXPECT_EQ(rows("SELECT depends FROM package_depends"), (Rows{{"y"}}));
    EXPECT_EQ(rows("SELECT name FROM packages"), (Rows{{"p"}}));
    // The connection is usable again: the transaction was closed.
    EXPECT_TRUE(forget_package(local.get(), "p"));
    // Counts can't be negative, so a sum of 0 means that each table is empty.
    EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM packages) + (SELECT COUNT(*) FROM "
                   "package_reasons) + (SELECT COUNT(*) FROM package_files) + "
                   "(SELECT COUNT(*) FROM package_depends)"),
              (Rows{{"0"}}));
}

TEST_F(Ownerships, TheArchiveDigestIsRegisteredReplacedAndForgottenWithThePackage) {
    const std::string first(64, 'a'), second(64, 'b');
    // Two packages may carry the same digest; it is tied to the package name and need not be
    // unique.
    ASSERT_TRUE(register_with_ownership(local.get(), "zlib", "1", {"explicit", {}, {}, first}));
    ASSERT_TRUE(register_with_ownership(local.get(), "app", "1", {"explicit", {}, {}, first}));
    ASSERT_TRUE(register_with_ownership(local.get(), "app", "2", {"explicit", {}, {}, second}));
    installed("Old", "0");  // installed by an earlier vesk: no digest
    auto digests = installed_archive_digests(local.get());
    ASSERT_TRUE(digests) << digests.error().message;
    // Registering "app" twice leaves one entry, so "Old", "app" and "zlib" make three.
    ASSERT_EQ(digests->size(), 3u);
    // Byte order: upper case sorts first.
    EXPECT_EQ((*digests)[0].name, "Old");
    EXPECT_EQ((*digests)[0].sha256, std::nullopt);
    EXPECT_EQ((*digests)[1].version, "2");
    EXPECT_EQ((*digests)[1].sha256, std::optional(second));
    EXPECT_EQ((*digests)[2].sha256, std::optional(first));

    // Registered without one (taken in), the old digest does not stay behind.
    ASSERT_TRUE(register_with_ownership(local.get(), "zlib", "2", {"explicit", {}, {}}));
    ASSERT_TRUE(forget_package(local.get(), "app"));
    // Both rows are gone for different reasons: "zlib" was registered again without a digest, and
    // "app" was forgotten.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM package_digests"), (Rows{{"0"}}));

    // A database of an earlier vesk has no digest table at all.
    rows("DROP TABLE package_digests");
    digests = installed_archive_digests(local.get());
    ASSERT_TRUE(digests) << digests.error().message;
    // "Old" and "zlib" are still installed, and a missing table reads as no digest rather than as
    // an error.
    ASSERT_EQ(digests->size(), 2u);
    EXPECT_EQ((*digests)[1].sha256, std::nullopt);
}

TEST_F(Ownerships, FileFactsAreReplacedOnlyWhenGivenAndForgottenWithThePackage) {
    // The mode is octal: 0644 is 6*64 + 4*8 + 4 = 420, the decimal number the query returns below.
    const system::PlacedFile fact{
        .path = "/a", .sha256 = std::string(64, 'a'), .size = 1, .mode = 0644};
    ASSERT_TRUE(register_with_ownership(
        local.get(), "p", "1",
        {"explicit", {"/a"}, {}, "", std::nullopt, "official", std::vector{fact}}));
    // No facts are given this time, so those of version 1 stay. This differs from the digest,
    // which a registration without one removes.
    ASSERT_TRUE(register_with_ownership(local.get(), "p", "2", {"explicit", {"/a"}, {}}));
    EXPECT_EQ(rows("SELECT name, path, size, mode FROM package_file_facts"),
              (Rows{{"p", "/a", "1", "420"}}));
    ASSERT_TRUE(forget_package(local.get(), "p"));
    EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM package_file_facts) + "
                   "(SELECT COUNT(*) FROM package_facts_recorded)"),
              (Rows{{"0"}}));
}

TEST_F(Ownerships, OwnersAndDependentsCountOnlyTrackedPackagesInNameOrder) {
    // Registered in reverse alphabetical order, so a sorted result can't come from insertion
    // order.
    for (const char* name : {"zeta", "beta", "alpha"}) {
        installed(name);
        ASSERT_TRUE(register_with_ownership(
            local.get(), name, "1", {"explicit", {"/shared", "/" + std::string(name)}, {"lib"}}));
    }
    // Rows of a package that is no longer installed, and an installed package untracked.
    rows("INSERT INTO package_files VALUES ('/shared', 'aaa-gone')");
    rows("INSERT INTO package_depends (name, position, depends) VALUES ('aaa-gone', 0, 'lib')");
    // The names starting with "aaa" sort before "alpha", so either would come out first if it were
    // counted.
    installed("aaa-untracked");
    rows("INSERT INTO package_files VALUES ('/shared', 'aaa-untracked')");

    struct Case {
        std::string name;
        std::vector<std::optional<std::string>> owners;
    };
    const std::vector<std::string> paths = {"/shared", "/beta", "/nowhere"};
    // One answer for each path, in path order: the first owner by name other than the package
    // asking. For "alpha", "/shared" gives "beta" because "alpha" itself is passed over. For
    // "beta", its own "/beta" has no other owner and gives nothing, just like "/nowhere".
    const Case cases[] = {
        {"zeta", {"alpha", "beta", std::nullopt}},
        {"alpha", {"beta", "beta", std::nullopt}},
        {"beta", {"alpha", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto owners = other_owners(local.get(), paths, c.name);
        ASSERT_TRUE(owners) << owners.error().message;
        EXPECT_EQ(*owners, c.owners) << c.name;
    }
    auto dependents = dependents_of(local.get(), "lib");
    ASSERT_TRUE(dependents);
    // "aaa-gone" has a dependency row on "lib" but is not installed, so it is left out.
    EXPECT_EQ(*dependents, (std::vector<std::string>{"alpha", "beta", "zeta"}));
}

}  // namespace
}  // namespace vesk::store
