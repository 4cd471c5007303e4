"""Who owns what: shared paths, paths a new version drops, conflicts, dependents, reasons."""

import signal
import sqlite3
import subprocess
import unittest

from fixture import VeskTestCase
from pkgbuild import File, Folder, Symlink

LOCAL_DB = "/var/lib/vesk/local.db"
HOOKS = {"name": "p", "version": "1", "description": "", "maintainer": "", "arch": "any",
         "pre_install": True, "post_install": True}
KILL_ONCE = "if [ ! -e /tmp/{0} ]; then touch /tmp/{0}; kill -KILL $PPID; sleep 5; fi"


def plan(*entries):
    return "".join(f"| {name} (v{version}) | " for name, version in entries)


class OwnershipCase(VeskTestCase):
    def rows(self, sql, params=()):
        return self.box.query(LOCAL_DB, sql, params)

    def owners(self, path):
        return sorted(n for (n,) in self.rows("SELECT name FROM package_files WHERE path = ?",
                                              (path,)))

    def reasons(self):
        return dict(self.rows("SELECT name, reason FROM package_reasons"))

    def depends(self, name):
        return [d for (d,) in self.rows(
            "SELECT depends FROM package_depends WHERE name = ? ORDER BY position", (name,))]

    def assert_ownership_agrees(self):
        """Every installed package is tracked, its rows equal its manifest's lines, and no
        row outlives its package."""
        installed = self.box.installed()
        self.assertEqual(set(self.reasons()), set(installed))
        for name in installed:
            manifest = f"/var/lib/vesk/manifest/{name}.list"
            safe = name not in (".", "..") and "/" not in name
            lines = set(self.box.read(manifest).splitlines()) \
                if safe and self.box.exists(manifest) else set()
            files = {p for (p,) in self.rows("SELECT path FROM package_files WHERE name = ?",
                                             (name,))}
            self.assertEqual(files, lines, name)
        for table in ("package_reasons", "package_files", "package_depends"):
            self.assertEqual(self.rows(f"SELECT name FROM {table} WHERE name NOT IN "
                                       "(SELECT name FROM packages)"), [], table)

    def install(self, *names, **kwargs):
        return self.assert_ok("add", *names, **kwargs)


class SharedFiles(OwnershipCase):
    def test_two_packages_sharing_a_file(self):
        self.repo.add("a", "1", data=[File("opt/share/common", "a"),
                                      Symlink("opt/share/link", "common"),
                                      File("opt/share/dir/a-file", "a")])
        self.repo.add("b", "1", data=[File("opt/share/common", "b"),
                                      Symlink("opt/share/link", "common"),
                                      File("opt/share/dir/b-file", "b")])
        self.publish_and_update()
        self.assertNotIn("WARN", self.install("a").stdout)

        done = self.install("b")
        lines = done.stdout.splitlines(keepends=True)
        warnings = [line for line in lines if line.startswith("WARN")]
        # Folders (/opt, /opt/share, /opt/share/dir) never conflict.
        self.assertEqual(sorted(warnings),
                         ["WARN: '/opt/share/common' of 'b' replaces the file of 'a'\n",
                          "WARN: '/opt/share/link' of 'b' replaces the file of 'a'\n"])
        self.assertEqual(lines[lines.index("Processing 'b'...\n") + 1][:5], "WARN:")
        self.assertEqual("".join(line for line in lines if line not in warnings),
                         "Resolving packages and dependencies...\n"
                         "The following packages will be installed:\n"
                         f"{plan(('b', '1'))}\n\nProcessing 'b'...\nDone.\n")
        self.assertEqual(self.box.read("/opt/share/common"), "b")
        for path in ("/opt/share", "/opt/share/common", "/opt/share/link"):
            self.assertEqual(self.owners(path), ["a", "b"], path)
        self.assert_ownership_agrees()

        done = self.assert_ok("remove", "a")
        self.assertEqual(done.stdout, "Retrieving installed packages...\nProcessing a\nDone.\n")
        self.assertEqual(self.box.read("/opt/share/common"), "b")
        self.assertTrue(self.box.exists("/opt/share/link"))
        self.assertFalse(self.box.exists("/opt/share/dir/a-file"))
        self.assertTrue(self.box.exists("/opt/share/dir/b-file"))
        self.assertEqual(self.owners("/opt/share/common"), ["b"])
        self.assert_ownership_agrees()

        self.assert_ok("remove", "b")
        self.assertFalse(self.box.exists("/opt/share"))
        self.assert_ownership_agrees()

    def test_the_owner_named_is_the_first_by_name(self):
        for name in ("zeta", "alpha", "mid"):
            self.repo.add(name, "1", data={"opt/x": name})
        self.publish_and_update()
        self.install("zeta")
        self.assertIn("WARN: '/opt/x' of 'alpha' replaces the file of 'zeta'\n",
                      self.install("alpha").stdout)
        self.assertIn("WARN: '/opt/x' of 'mid' replaces the file of 'alpha'\n",
                      self.install("mid").stdout)
        # A package's own earlier files are no conflict; the others still are.
        done = self.install("zeta")
        self.assertIn("WARN: '/opt/x' of 'zeta' replaces the file of 'alpha'\n", done.stdout)
        self.assertEqual(done.stdout.count("WARN: '/opt/x'"), 1)
        self.assert_ok("remove", "zeta", "alpha")
        self.assertEqual(self.box.read("/opt/x"), "zeta")  # mid still owns the path
        self.assert_ok("remove", "mid")
        self.assertFalse(self.box.exists("/opt/x"))


class DroppedPaths(OwnershipCase):
    def test_upgrade_drops_a_file_and_a_folder_but_not_what_others_own(self):
        self.repo.add("app", "1", data=[File("opt/app/keep", "1"), File("opt/app/old", "o"),
                                        File("opt/app/olddir/sub/f", "f"),
                                        Symlink("opt/app/oldlink", "/etc"),
                                        Folder("opt/app/busy"), File("opt/app/shared", "1")])
        self.repo.add("other", "1", data={"opt/app/shared": "other"})
        self.publish_and_update()
        self.install("app", "other")
        self.box.write("/opt/app/busy/admin-file", "mine")

        self.repo.index = {}
        self.repo.add("app", "2", data={"opt/app/keep": "2"})
        self.repo.add("other", "1", data={"opt/app/shared": "other"})
        self.publish_and_update()
        done = self.assert_ok("upgrade")
        self.assertEqual(done.stdout,
                         "Retrieving updates...\nResolving packages and dependencies...\n"
                         "WARN: 'app' is already installed. It will be re-installed\n"
                         "The following packages will be installed:\n"
                         f"{plan(('app', '2'))}\n\nProcessing 'app'...\nDone.\n")
        self.assertEqual(self.box.read("/opt/app/keep"), "2")
        for gone in ("/opt/app/old", "/opt/app/olddir", "/opt/app/oldlink"):
            self.assertFalse(self.box.exists(gone), gone)
        self.assertTrue(self.box.exists("/etc/passwd"))  # the link was never followed
        self.assertEqual(self.box.read("/opt/app/shared"), "other")
        self.assertEqual(self.box.read("/opt/app/busy/admin-file"), "mine")  # not empty
        self.assert_ownership_agrees()

        self.assert_ok("remove", "app")
        self.assertEqual(self.box.read("/opt/app/shared"), "other")

    def test_a_path_that_cannot_be_deleted_warns_and_the_install_goes_on(self):
        self.repo.add("app", "1", data=[Folder("opt/app/mnt"), File("opt/app/old", "o")])
        self.publish_and_update()
        self.install("app")
        mount_point = self.box.path("/opt/app/mnt")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mount_point], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point], check=False)

        self.repo.index = {}
        self.repo.add("app", "2", data={"opt/app/new": "n"})
        self.publish_and_update()
        done = self.assert_ok("upgrade")
        self.assertTrue(done.stdout.endswith(
            "Processing 'app'...\n"
            "WARN: Unable to remove /opt/app/mnt: Device or resource busy\nDone.\n"),
            done.stdout)
        self.assertFalse(self.box.exists("/opt/app/old"))
        self.assertEqual(self.box.installed(), {"app": "2"})
        self.assert_ownership_agrees()

    def test_reinstall_of_the_same_version(self):
        files = {"opt/p/a": "a", "opt/p/sub/b": "b"}
        self.repo.add("p", "1", data=files)
        self.publish_and_update()
        self.install("p")
        done = self.install("p")
        self.assertEqual(done.stdout,
                         "Resolving packages and dependencies...\n"
                         "WARN: 'p' is already installed. It will be re-installed\n"
                         "The following packages will be installed:\n"
                         f"{plan(('p', '1'))}\n\nProcessing 'p'...\nDone.\n")
        for path, content in files.items():
            self.assertEqual(self.box.read("/" + path), content)
        self.assert_ownership_agrees()

        # The same version rebuilt without a file: the reinstall drops it.
        self.repo.index = {}
        self.repo.add("p", "1", data={"opt/p/a": "a"})
        self.publish_and_update()
        self.install("p")
        self.assertTrue(self.box.exists("/opt/p/a"))
        self.assertFalse(self.box.exists("/opt/p/sub"))
        self.assert_ownership_agrees()

    def test_a_version_without_data_folder_keeps_the_earlier_manifest(self):
        self.repo.add("p", "1", data={"opt/p/a": "a"})
        self.publish_and_update()
        self.install("p")
        self.repo.index = {}
        self.repo.add("p", "2", data=None)
        self.publish_and_update()
        self.assert_ok("upgrade")
        self.assertTrue(self.box.exists("/opt/p/a"))
        self.assertEqual(self.owners("/opt/p/a"), ["p"])
        self.assert_ownership_agrees()


class Dependents(OwnershipCase):
    def test_remove_warns_about_dependents_not_named_in_the_same_command(self):
        self.repo.add("lib", "1", data={"opt/lib/so": "l"})
        self.repo.add("zed", "1", depends=["lib"], data={"opt/zed": "z"})
        self.repo.add("app", "1", depends=["lib@1"], data={"opt/app": "a"})
        self.publish_and_update()
        cases = [
            (["lib"], {"lib": "WARN: 'lib' is required by 'app', 'zed'\n"}),
            (["lib", "app"], {"lib": "WARN: 'lib' is required by 'zed'\n"}),
            (["zed", "lib", "app"], {}),
            (["app", "zed", "lib"], {}),
        ]
        for names, warnings in cases:
            with self.subTest(names):
                self.install("zed", "app")
                done = self.assert_ok("remove", *names)
                self.assertEqual(done.stdout,
                                 "Retrieving installed packages...\n" +
                                 "".join(f"Processing {n}\n{warnings.get(n, '')}"
                                         for n in names) + "Done.\n")
                self.assertFalse(self.box.exists("/opt/lib/so"))
                self.assert_ownership_agrees()
                self.assert_ok("remove", "app", "zed")


class Reasons(OwnershipCase):
    def test_reasons_follow_the_command_line_and_survive_reinstall_and_upgrade(self):
        self.repo.add("app", "1", depends=["lib@1", "base", "lib"])
        self.repo.add("lib", "1", depends=["base"])
        self.repo.add("base", "1")
        self.publish_and_update()
        steps = [
            (("add", "app"), {"app": "explicit", "lib": "dependency", "base": "dependency"}),
            (("add", "-f", "app"), {"app": "explicit", "lib": "dependency",
                                    "base": "dependency"}),
            (("add", "lib"), {"app": "explicit", "lib": "explicit", "base": "dependency"}),
        ]
        for command, reasons in steps:
            with self.subTest(command):
                self.assert_ok(*command)
                self.assertEqual(self.reasons(), reasons)
        self.assertEqual(self.depends("app"), ["lib", "base"])
        self.assertEqual(self.depends("base"), [])

        self.repo.index = {}
        self.repo.add("app", "2", depends=["lib"])
        self.repo.add("lib", "1", depends=["base"])
        self.repo.add("base", "2")
        self.publish_and_update()
        self.assert_ok("upgrade")
        self.assertEqual(self.box.installed(), {"app": "2", "lib": "1", "base": "2"})
        self.assertEqual(self.reasons(),
                         {"app": "explicit", "lib": "explicit", "base": "dependency"})
        self.assertEqual(self.depends("app"), ["lib"])
        self.assert_ownership_agrees()


class EarlierVesk(OwnershipCase):
    def record_as_installed_by_an_earlier_vesk(self, rows):
        con = sqlite3.connect(self.box.path(LOCAL_DB))
        try:
            con.executemany("INSERT INTO packages (name, version, origin) VALUES (?, ?, ?)",
                            [(name, version, "official") for name, version in rows])
            con.commit()
        finally:
            con.close()

    def test_packages_installed_by_an_earlier_vesk_are_taken_in(self):
        self.repo.add("old", "1", depends=["lib@1", "extra"])
        self.repo.add("old", "2", depends=["other"])
        self.repo.add("lib", "1")
        self.repo.add("new", "1", data={"opt/shared/file": "new", "opt/new": "n"})
        self.publish_and_update()
        self.assertEqual(self.rows("SELECT name FROM sqlite_master"),
                         [("packages",), ("sqlite_autoindex_packages_1",)])
        self.box.write("/opt/shared/file", "old")
        self.box.write("/opt/lib.so", "lib")
        self.box.write("/var/lib/vesk/manifest/old.list", "/opt/shared\n/opt/shared/file\n")
        self.box.write("/var/lib/vesk/manifest/lib.list", "/opt/lib.so\n")
        # A name that is no safe path component never becomes a manifest path.
        self.box.write("/var/lib/vesk/evil.list", "/opt/shared/file\n")
        self.record_as_installed_by_an_earlier_vesk(
            [("old", "1"), ("lib", "1"), ("bare", "1"), ("../evil", "1")])

        done = self.assert_ok("remove", "lib")
        self.assertEqual(done.stdout, "Retrieving installed packages...\nProcessing lib\n"
                                      "WARN: 'lib' is required by 'old'\nDone.\n")
        self.assertEqual(self.reasons(), {"old": "explicit", "bare": "explicit",
                                          "../evil": "explicit"})
        self.assertEqual(self.depends("old"), ["lib", "extra"])
        self.assertEqual(self.owners("/opt/shared/file"), ["old"])
        self.assertEqual(self.rows("SELECT path FROM package_files WHERE name <> 'old'"), [])

        done = self.install("new")
        warnings = [line for line in done.stdout.splitlines() if line.startswith("WARN")]
        self.assertEqual(warnings, ["WARN: '/opt/shared/file' of 'new' replaces the file of "
                                    "'old'"])
        self.assert_ok("remove", "new")
        self.assertEqual(self.box.read("/opt/shared/file"), "new")
        self.assertFalse(self.box.exists("/opt/new"))
        self.assert_ownership_agrees()


class Kill(OwnershipCase):
    def test_killed_before_and_after_the_copy_then_the_same_command(self):
        # Each hook kills vesk once, so the same upgrade is interrupted before the copy, then
        # between copy and registration, then completes.
        self.repo.add("lib", "1", data={"opt/lib/shared": "lib"})
        self.repo.add("app", "1", data={"opt/app/old": "1", "opt/app/common": "1"})
        self.publish_and_update()
        self.install("app", "lib")

        self.repo.index = {}
        self.repo.add("lib", "1", data={"opt/lib/shared": "lib"})
        self.repo.add("app", "2", metadata=HOOKS,
                      data={"opt/app/common": "2", "opt/lib/shared": "app"},
                      hooks={"pre_install": KILL_ONCE.format("pre-killed"),
                             "post_install": KILL_ONCE.format("post-killed")})
        self.publish_and_update()
        for step in ("before the copy", "after the copy"):
            with self.subTest(step):
                self.assertEqual(self.vesk("upgrade").status, -signal.SIGKILL)
                self.assertEqual(self.box.installed(), {"app": "1", "lib": "1"})
        self.assertFalse(self.box.exists("/opt/app/old"))

        done = self.assert_ok("upgrade")
        self.assertIn("WARN: '/opt/lib/shared' of 'app' replaces the file of 'lib'\n",
                      done.stdout)
        self.assertEqual(self.box.installed(), {"app": "2", "lib": "1"})
        self.assertEqual(self.owners("/opt/lib/shared"), ["app", "lib"])
        self.assertEqual(self.owners("/opt/app/old"), [])
        self.assert_ownership_agrees()

    def test_a_first_install_killed_after_the_copy_then_the_same_command(self):
        self.repo.add("p", "1", metadata=HOOKS, data={"opt/p/a": "a"},
                      hooks={"post_install": KILL_ONCE.format("post-killed")})
        self.publish_and_update()
        self.assertEqual(self.vesk("add", "p").status, -signal.SIGKILL)
        self.assertEqual(self.box.installed(), {})
        self.assertEqual(self.reasons(), {})
        self.install("p")
        self.assertEqual(self.reasons(), {"p": "explicit"})
        self.assert_ownership_agrees()


if __name__ == "__main__":
    unittest.main()
