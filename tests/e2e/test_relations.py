"""Packages that provide other names, conflict with others, or replace others."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import pkgbuild
from fixture import Repository, VeskTestCase

RESOLVING = "Resolving packages and dependencies...\n"
NOT_FOUND = ("Error: ERROR: Package {} not found in repositories.\n\nCaused by:\n"
             "    ERROR: Unable to find package in local repository. Did you run 'vesk update'?\n")
CONFLICT = "Error: ERROR: Package '{}' conflicts with '{}'\n"


def plan(*packages):
    """The install plan block for (name, version) pairs."""
    return ("The following packages will be installed:\n"
            + "".join(f"| {name} (v{version}) | " for name, version in packages) + "\n\n")


def add(repo, name, version, data=None, depends=None, **relations):
    """Lists a package whose index entry carries the given relation arrays."""
    entry = repo.add(name, version, data=data or {}, depends=depends)
    entry.update(relations)
    return entry


class RelationsTestCase(VeskTestCase):
    def other_repository(self):
        other = Repository()
        self.addCleanup(other.close)
        self.box.set_repositories(f"{self.repo.base} core\n{other.base} extra\n")
        return other


class Providers(RelationsTestCase):
    def test_provider_chosen_by_list_repository_name_and_version(self):
        extra = self.other_repository()
        add(self.repo, "exim", "1", provides=["mta", "smtp"])
        add(self.repo, "exim", "2", provides=["smtp"])
        add(self.repo, "postfix", "1", provides=["mta"])
        add(self.repo, "app", "1", depends=["mta"])
        add(self.repo, "web-any", "1", provides=["web"])
        add(self.repo, "web-two", "1", provides=["web@2"])
        add(self.repo, "zzz", "1", provides=["tool"])
        add(self.repo, "editor", "1")
        add(self.repo, "nano", "1", provides=["editor"])
        add(extra, "aaa", "1", provides=["tool", "pager"])
        self.repo.publish()
        extra.publish()
        self.assert_ok("update")
        info = "INFO: '{}' is provided by {}; choosing '{}'\n"
        cases = [
            # Several names in the repository: the first by name, at its newest providing version.
            (("mta",), info.format("mta", "'exim', 'postfix'", "exim"), [("exim", "1")]),
            (("app",), info.format("mta", "'exim', 'postfix'", "exim"),
             [("exim", "1"), ("app", "1")]),
            # One name only: newest version that provides it, and no INFO line.
            (("smtp",), "", [("exim", "2")]),
            # Already in this run's install list: taken before any repository.
            (("postfix", "app"), "", [("postfix", "1"), ("app", "1")]),
            # The first repository with a provider wins over a smaller name in a later one.
            (("tool",), "", [("zzz", "1")]),
            (("pager",), "", [("aaa", "1")]),
            # A versioned request only takes the same versioned provide.
            (("web@2",), "", [("web-two", "1")]),
            (("web",), info.format("web", "'web-any', 'web-two'", "web-any"), [("web-any", "1")]),
            # A package of the requested name comes before any provider.
            (("editor",), "", [("editor", "1")]),
        ]
        for args, extra_line, packages in cases:
            with self.subTest(args=args):
                done = self.assert_ok("add", "-n", *args)
                self.assertEqual(done.stdout, RESOLVING + extra_line + plan(*packages))
        for request, name in (("web@3", "web"), ("mta@1", "mta")):
            with self.subTest(request=request):
                done = self.assert_fails("add", "-n", request)
                self.assertEqual(done.stderr, NOT_FOUND.format(name))
        self.assertEqual(self.box.installed(), {})

        found = self.assert_ok("search", "mta").stdout
        self.assertEqual(found, "exim 2 (core)\npostfix 1 (core)\n")
        self.assertIn("Provides    : mta\n", self.assert_ok("info", "postfix").stdout)

    def test_installed_provider_satisfies_even_after_its_repository_drops_it(self):
        add(self.repo, "postfix", "1", data={"usr/sbin/postfix": "p"}, provides=["mta"],
            conflicts=["sendmail"], replaces=["smail"])
        add(self.repo, "exim", "1", provides=["mta"])
        self.publish_and_update()
        done = self.assert_ok("add", "postfix")
        self.assertEqual(self.box.query(
            "/var/lib/vesk/local.db",
            "SELECT kind, position, target FROM package_relations WHERE name = 'postfix' "
            "ORDER BY kind"), [("conflicts", 0, "sendmail"), ("provides", 0, "mta"),
                               ("replaces", 0, "smail")])
        info = self.assert_ok("info", "postfix").stdout
        self.assertIn("Provides    : mta\nConflicts   : sendmail\nReplaces    : smail\n", info)

        del self.repo.index["postfix"]
        add(self.repo, "app", "1", depends=["mta"])
        self.publish_and_update()
        done = self.assert_ok("add", "app")
        self.assertEqual(done.stdout.split("Processing")[0],
                         RESOLVING + "Dependency 'mta' already satified\n" + plan(("app", "1")))
        self.assertEqual(self.box.installed(), {"postfix": "1", "app": "1"})
        self.assertEqual(self.assert_ok("add", "-n", "mta").stdout,
                         RESOLVING + "Dependency 'mta' already satified\n" + plan())


    def test_a_provider_pulled_in_for_a_dependency_is_no_orphan_while_it_is_needed(self):
        add(self.repo, "postfix", "1", provides=["mta@2"])
        add(self.repo, "app", "1", depends=["mta"])
        self.publish_and_update()
        self.assert_ok("add", "app")
        self.assertEqual(self.assert_ok("list", "--orphans").stdout, "")
        self.assert_ok("remove", "app")
        self.assertEqual(self.assert_ok("list", "--orphans").stdout, "postfix 1\n")


    def test_a_lock_satisfies_a_provided_name_with_its_own_provider(self):
        add(self.repo, "viewer", "1", data={"opt/viewer": "v"}, depends=["pager"])
        add(self.repo, "less-ish", "1", data={"opt/less": "l"}, provides=["pager"])
        add(self.repo, "more-ish", "1", data={"opt/more": "m"}, provides=["pager"])
        self.publish_and_update()
        self.assert_ok("add", "more-ish")
        self.assert_ok("add", "viewer")  # the installed provider stands in for "pager"
        lock = self.assert_ok("lock").stdout
        self.box.write("/srv/system.lock", lock)
        self.assert_ok("remove", "viewer", "more-ish")
        # The lock's own provider stands in for the name, not the repository's first choice.
        done = self.assert_ok("add", "--locked", "/srv/system.lock")
        self.assertEqual(done.stdout, RESOLVING + plan(("more-ish", "1"), ("viewer", "1"))
                         + "Processing 'more-ish'...\nProcessing 'viewer'...\nDone.\n")
        self.assertEqual(self.box.installed(), {"more-ish": "1", "viewer": "1"})
        # A provider pulled in for what viewer needs is no orphan.
        self.assertEqual(self.assert_ok("list", "--orphans").stdout, "")
        without = "".join(line + "\n" for line in lock.splitlines() if "more-ish" not in line)
        self.box.write("/srv/short.lock", without)
        done = self.assert_fails("add", "--locked", "/srv/short.lock")
        self.assertEqual(done.stderr, "Error: ERROR: Package 'viewer' needs 'pager', which the "
                                      "lock does not list\n")


class Conflicts(RelationsTestCase):
    def test_conflicts_either_way_and_between_planned_packages(self):
        for name in ("sendmail", "zed", "bee"):
            add(self.repo, name, "1")
        add(self.repo, "guard", "1", conflicts=["b@1", "mta"])
        add(self.repo, "b", "1")
        add(self.repo, "b", "2")
        add(self.repo, "exim", "1", conflicts=["sendmail"])
        add(self.repo, "postfix", "1", provides=["mta"])
        add(self.repo, "p", "1")
        add(self.repo, "q", "1", conflicts=["p"])
        add(self.repo, "x", "1", conflicts=["zed", "bee", "x"])
        add(self.repo, "self", "1", conflicts=["self"])
        add(self.repo, "self", "2", conflicts=["self@1"])
        self.publish_and_update()
        self.assert_ok("add", "sendmail", "zed", "bee", "guard", "self@1")
        installed = self.box.installed()
        cases = [
            (("exim",), "exim", "sendmail"),  # planned lists the installed one
            (("b@1",), "b", "guard"),          # installed lists "b@1"
            (("postfix",), "postfix", "guard"),  # installed lists a name the planned provides
            (("p", "q"), "p", "q"),            # two planned: the earlier one first
            (("x",), "x", "bee"),              # several: by name
        ]
        for args, a, b in cases:
            for dry in ((), ("-n",)):
                with self.subTest(args=args, dry=dry):
                    done = self.assert_fails("add", *dry, *args)
                    self.assertEqual(done.stdout, RESOLVING)
                    self.assertEqual(done.stderr, CONFLICT.format(a, b))
        self.assertEqual(self.box.installed(), installed)
        # Another version of a package listed only at version 1, and a package's own name.
        self.assertEqual(self.assert_ok("add", "-n", "b@2").stdout, RESOLVING + plan(("b", "2")))
        self.assert_ok("add", "self")
        self.assertEqual(self.box.installed()["self"], "2")


class Replaces(RelationsTestCase):
    def install_old(self):
        add(self.repo, "oldname", "1", data={"opt/tool/bin": "old", "opt/tool/only-old": "o"})
        add(self.repo, "user", "1", depends=["oldname"])
        self.publish_and_update()
        self.assert_ok("add", "user")

    def test_upgrade_takes_over_a_rename_and_hands_the_files_over(self):
        self.install_old()
        add(self.repo, "newname", "1", data={"opt/tool/bin": "new", "opt/tool/only-new": "n"},
            replaces=["oldname"], conflicts=["oldname"])
        self.publish_and_update()
        done = self.assert_ok("add", "-n", "newname")
        removal = "The following packages will be removed:\n| oldname (v1) | \n\n"
        self.assertEqual(done.stdout, RESOLVING + plan(("newname", "1")) + removal)

        done = self.assert_ok("upgrade")
        self.assertTrue(done.stdout.startswith(
            "Retrieving updates...\n" + RESOLVING + plan(("newname", "1")) + removal
            + "Processing 'newname'...\n"), done.stdout)
        self.assertTrue(done.stdout.endswith(
            "Removing 'oldname' (replaced by 'newname')...\n"
            "WARN: 'oldname' is required by 'user'\nDone.\n"), done.stdout)
        self.assertEqual(self.box.installed(), {"newname": "1", "user": "1"})
        self.assertEqual(self.box.read("/opt/tool/bin"), "new")
        self.assertEqual(self.box.read("/opt/tool/only-new"), "n")
        self.assertFalse(self.box.exists("/opt/tool/only-old"))
        self.assertFalse(self.box.exists("/var/lib/vesk/manifest/oldname.list"))
        owners = self.box.query("/var/lib/vesk/local.db",
                                "SELECT name FROM package_files WHERE path = '/opt/tool/bin'")
        self.assertEqual(owners, [("newname",)])
        self.assertEqual(self.assert_ok("upgrade").stdout,
                         "Retrieving updates...\nNothing to do. System already up to date.\n")

    def test_a_held_package_is_not_renamed_and_a_provider_needs_no_warning(self):
        self.install_old()
        add(self.repo, "newname", "1", data={"opt/tool/bin": "new"}, replaces=["oldname"],
            provides=["oldname"])
        self.publish_and_update()
        self.box.write("/etc/vesk/vesk.conf", "HoldPackages = oldname\n")
        self.assertEqual(self.assert_ok("upgrade").stdout,
                         "Retrieving updates...\nNothing to do. System already up to date.\n")
        self.assertEqual(self.box.installed(), {"oldname": "1", "user": "1"})

        done = self.assert_ok("add", "newname")
        self.assertIn("Removing 'oldname' (replaced by 'newname')...\nDone.\n", done.stdout)
        self.assertNotIn("required by", done.stdout)
        self.assertEqual(self.box.read("/opt/tool/bin"), "new")
        self.assertFalse(self.box.exists("/opt/tool/only-old"))


class LocalArchive(RelationsTestCase):
    def archive(self, name, **relations):
        folder = self.box.path("/srv/pkgs")
        os.makedirs(folder, exist_ok=True)
        metadata = {"name": name, "version": "1", "description": "d", "maintainer": "m",
                    "arch": "all", **relations}
        pkgbuild.build_package(folder, name, "1", data={f"opt/{name}": "1"}, metadata=metadata)
        return f"/srv/pkgs/{name}-1.tar.zst"

    def test_an_archive_on_disk_brings_its_relations(self):
        add(self.repo, "oldmail", "1", data={"opt/oldmail": "o"})
        add(self.repo, "sendmail", "1")
        self.publish_and_update()
        self.assert_ok("add", "oldmail", "sendmail")
        refused = self.assert_fails("add", self.archive("strict", conflicts=["sendmail@1"]))
        self.assertEqual(refused.stderr, CONFLICT.format("strict", "sendmail"))

        done = self.assert_ok("add", self.archive("newmail", provides=["mta"],
                                                  replaces=["oldmail"]))
        self.assertIn("Removing 'oldmail' (replaced by 'newmail')...\n", done.stdout)
        self.assertEqual(self.box.installed(), {"newmail": "1", "sendmail": "1"})
        self.assertIn("Provides    : mta\nReplaces    : oldmail\n",
                      self.assert_ok("info", "newmail").stdout)

        bad = self.archive("bad", provides=["x@"])
        done = self.assert_fails("add", bad)
        self.assertEqual(done.stderr, f"Error: ERROR: {bad} is not a package archive: "
                                      "metadata.json: invalid relation: empty version in `x@`\n")


class IndexFields(RelationsTestCase):
    def test_malformed_relation_entries_make_the_index_invalid(self):
        add(self.repo, "good", "1")
        self.publish_and_update()
        cases = [
            ({"provides": [1]}, "invalid type: integer `1`, expected a string"),
            ({"provides": ["a/b"]}, "invalid package name in `a/b`"),
            ({"conflicts": ["x@"]}, "empty version in `x@`"),
            ({"conflicts": ["@1"]}, "invalid package name in `@1`"),
            ({"replaces": ["old@1"]}, "invalid package name `old@1`"),
            ({"replaces": "old"}, "invalid type: string \"old\", expected a sequence"),
        ]
        for fields, problem in cases:
            with self.subTest(fields=fields):
                entry = {"version": "2", "hash": "h", "url": "u", **fields}
                self.repo.write_index(json.dumps({"good": [entry]}))
                done = self.vesk("update")
                self.assertIn("index is invalid or corrupted: " + problem, done.stderr)
                self.assertEqual(self.box.installed(), {})
                self.assertEqual([row[:2] for row in self.box.cached()], [("good", "1")])

    def test_packed_relations_reach_the_index(self):
        sources = tempfile.mkdtemp(prefix="vesk-sources-")
        self.addCleanup(shutil.rmtree, sources, ignore_errors=True)
        folder = os.path.join(sources, "newmail")
        os.makedirs(os.path.join(folder, "data"))
        metadata = {"name": "newmail", "version": "1", "description": "d", "maintainer": "m",
                    "arch": "all", "provides": ["mta@2"], "conflicts": ["sendmail"],
                    "replaces": ["oldmail"]}
        with open(os.path.join(folder, "metadata.json"), "w") as f:
            json.dump(metadata, f)
        repo_bin = os.environ["VESK_REPO_BIN"]
        for args in (("pack", folder, "-o", self.repo.folder),
                     ("index", self.repo.folder, "--base-url", self.repo.base)):
            done = subprocess.run([repo_bin, *args], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.repo.folder, "index.json")) as f:
            entry = json.load(f)["newmail"][0]
        self.assertEqual((entry["provides"], entry["conflicts"], entry["replaces"]),
                         (["mta@2"], ["sendmail"], ["oldmail"]))
        self.assert_ok("update")
        self.assertEqual(self.assert_ok("add", "-n", "mta@2").stdout,
                         RESOLVING + plan(("newmail", "1")))

        metadata["provides"] = ["bad/name"]
        with open(os.path.join(folder, "metadata.json"), "w") as f:
            json.dump(metadata, f)
        done = subprocess.run([repo_bin, "pack", folder, "-o", self.repo.folder],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("invalid relation: invalid package name in `bad/name`", done.stderr)


if __name__ == "__main__":
    unittest.main()
