"""`vesk lock` and `vesk add --locked`: the installed set written out with each archive's
digest, and installed again exactly, into another root."""

import hashlib
import os
import shutil
import sqlite3
import unittest

import pkgbuild
from fixture import VeskTestCase

HEADER = "# vesk lock 1\n"
RESOLVING = "Resolving packages and dependencies...\n"


class LockCase(VeskTestCase):
    def make_root(self, name):
        """An empty folder whose repository list names the test repository; its path."""
        root = f"/roots/{name}"
        self.box.write(f"{root}/etc/vesk/repositories.conf", f"{self.repo.base} core\n")
        return root

    def lock_line(self, name, version):
        entry = next(e for e in self.repo.index[name] if e["version"] == version)
        return f"{name} {version} {entry['hash']}\n"

    def tree(self, inside):
        """Every path under a folder of the sandbox, with its size and modification time."""
        found = set()
        for folder, _, files in os.walk(self.box.path(inside)):
            for name in files:
                info = os.lstat(os.path.join(folder, name))
                found.add((os.path.join(folder, name), info.st_size, info.st_mtime_ns))
        return found

    def installed_in(self, root):
        return dict(self.box.query(f"{root}/var/lib/vesk/local.db",
                                   "SELECT name, version FROM packages"))


class RoundTrip(LockCase):
    def test_a_lock_reinstalls_the_same_set_into_an_empty_root(self):
        self.repo.add("app", "1", depends=["lib"], data={"usr/share/app": "app"})
        self.repo.add("lib", "1", depends=["base"], data={"usr/share/lib": "lib 1"})
        self.repo.add("lib", "2", depends=["base"], data={"usr/share/lib": "lib 2"})
        self.repo.add("base", "1", data={"usr/share/base": "base"})
        self.repo.add("tool", "1", data={"usr/share/tool": "tool"})
        self.repo.publish()
        first, second = self.make_root("a"), self.make_root("b")
        self.assert_ok("--root", first, "update")
        self.assert_ok("--root", first, "add", "app", "tool")

        done = self.assert_ok("--root", first, "lock")
        lock = (HEADER + self.lock_line("app", "1") + self.lock_line("base", "1") +
                self.lock_line("lib", "2") + self.lock_line("tool", "1"))
        self.assertEqual((done.stdout, done.stderr), (lock, ""))
        self.box.write("/tmp/a.lock", lock)

        # A newer lib since the lock was made, and the second root holds it already, with
        # base as the lock has it: the lock still gives lib 2, replacing what is there, and
        # leaves base alone.
        self.repo.add("lib", "3", depends=["base"], data={"usr/share/lib": "lib 3"})
        self.repo.publish()
        self.assert_ok("--root", second, "update")
        self.assert_ok("--root", second, "add", "lib")
        self.assertEqual(self.box.read(f"{second}/usr/share/lib"), "lib 3")
        done = self.assert_ok("--root", second, "add", "--locked", "/tmp/a.lock")
        self.assertEqual(done.stdout,
                         RESOLVING +
                         "WARN: 'lib' is already installed. It will be re-installed\n"
                         "Dependency 'base' already satified\n"
                         "The following packages will be installed:\n"
                         "| lib (v2) | | app (v1) | | tool (v1) | \n\n"
                         "Processing 'lib'...\nProcessing 'app'...\nProcessing 'tool'...\n"
                         "Done.\n")
        self.assertEqual(self.installed_in(second), self.installed_in(first))
        self.assertEqual(self.box.read(f"{second}/usr/share/lib"), "lib 2")
        self.assertEqual(self.assert_ok("--root", second, "lock").stdout, lock)
        # What nothing listed needs was named; the rest came in as dependencies.
        self.assertEqual(self.assert_ok("--root", second, "list", "--orphans").stdout, "")
        reasons = self.box.query(f"{second}/var/lib/vesk/local.db",
                                 "SELECT name, reason FROM package_reasons ORDER BY name")
        self.assertEqual(reasons, [("app", "explicit"), ("base", "dependency"),
                                   ("lib", "explicit"), ("tool", "explicit")])

        # Run again, everything matches the lock and is left as it is.
        served = len(self.repo.served())
        done = self.assert_ok("--root", second, "add", "--locked", "/tmp/a.lock")
        self.assertEqual(done.stdout,
                         RESOLVING +
                         "Dependency 'app' already satified\nDependency 'base' already satified\n"
                         "Dependency 'lib' already satified\nDependency 'tool' already satified\n"
                         "The following packages will be installed:\n\n\nDone.\n")
        self.assertEqual(len(self.repo.served()), served)

    def test_dry_run_prints_the_plan_and_changes_nothing(self):
        self.repo.add("app", "1", depends=["lib"])
        self.repo.add("lib", "1")
        self.publish_and_update()
        self.box.write("/tmp/x.lock",
                       HEADER + "\n" + self.lock_line("lib", "1") + self.lock_line("app", "1"))
        before = self.tree("/var/lib/vesk"), self.tree("/var/cache/vesk")
        done = self.assert_ok("add", "-n", "--locked", "/tmp/x.lock")
        self.assertEqual(done.stdout, RESOLVING + "The following packages will be installed:\n"
                                                  "| lib (v1) | | app (v1) | \n\n")
        self.assertEqual((self.tree("/var/lib/vesk"), self.tree("/var/cache/vesk")), before)
        self.assertFalse(any(p.endswith(".tar.zst") for p in self.repo.served()))

    def test_a_dependency_cycle_goes_through_a_lock(self):
        self.repo.add("a", "1", depends=["b"], data={"usr/share/a": "a"})
        self.repo.add("b", "1", depends=["a"], data={"usr/share/b": "b"})
        self.repo.add("a", "0", data={"usr/share/a": "a 0"})
        self.publish_and_update()
        done = self.assert_ok("add", "b")
        self.assertEqual(done.stdout,
                         RESOLVING +
                         "WARN: Dependency cycle: b -> a -> b; installing in the order shown\n"
                         "The following packages will be installed:\n| a (v1) | | b (v1) | \n\n"
                         "Processing 'a'...\nProcessing 'b'...\nDone.\n")
        self.box.write("/tmp/c.lock", self.assert_ok("lock").stdout)
        other = self.make_root("c")
        self.assert_ok("--root", other, "update")
        self.assert_ok("--root", other, "add", "a@0")
        done = self.assert_ok("--root", other, "add", "--locked", "/tmp/c.lock")
        # Met again in the cycle, a is not announced as reinstalled a second time.
        self.assertEqual(done.stdout,
                         RESOLVING +
                         "WARN: 'a' is already installed. It will be re-installed\n"
                         "WARN: Dependency cycle: a -> b -> a; installing in the order shown\n"
                         "The following packages will be installed:\n| b (v1) | | a (v1) | \n\n"
                         "Processing 'b'...\nProcessing 'a'...\nDone.\n")
        self.assertEqual(self.installed_in(other), {"a": "1", "b": "1"})
        self.assertEqual(self.box.read(f"{other}/usr/share/a"), "a")


class LocalArchive(LockCase):
    def test_an_archive_from_disk_is_locked_by_its_digest_and_found_once_published(self):
        self.repo.add("lib", "1", data={"usr/share/lib": "lib"})
        self.publish_and_update()
        os.makedirs(self.box.path("/srv/pkgs"))
        meta = {"name": "app", "version": "0.1", "description": "", "maintainer": "",
                "arch": "any", "depends": ["lib"]}
        digest = pkgbuild.build_package(self.box.path("/srv/pkgs"), "app", "0.1",
                                        data={"usr/share/app": "app"}, metadata=meta)
        with open(self.box.path("/srv/pkgs/app-0.1.tar.zst"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        self.assert_ok("add", "./app-0.1.tar.zst", cwd="/srv/pkgs")
        self.assertEqual(self.box.query("/var/lib/vesk/local.db",
                                        "SELECT sha256 FROM package_digests WHERE name = 'app'"),
                         [(digest,)])
        done = self.assert_ok("lock")
        lock = HEADER + f"app 0.1 {digest}\n" + self.lock_line("lib", "1")
        self.assertEqual((done.stdout, done.stderr), (lock, ""))
        self.box.write("/tmp/app.lock", lock)

        # Not published yet: the lock names an archive no repository offers.
        fresh = self.make_root("fresh")
        self.assert_ok("--root", fresh, "update")
        done = self.assert_fails("--root", fresh, "add", "--locked", "/tmp/app.lock")
        self.assertEqual(done.stderr, f"Error: ERROR: Package 'app' version 0.1 with digest "
                                      f"{digest} is not available\n")

        # The same archive published: the lock finds it and installs it into a fresh root.
        shutil.copy(self.box.path("/srv/pkgs/app-0.1.tar.zst"), self.repo.folder)
        self.repo.index["app"] = [{"version": "0.1", "hash": digest, "depends": ["lib"],
                                   "url": self.repo.url("app-0.1.tar.zst")}]
        self.repo.publish()
        self.assert_ok("--root", fresh, "update")
        done = self.assert_ok("--root", fresh, "add", "--locked", "/tmp/app.lock")
        self.assertEqual(done.stdout,
                         RESOLVING + "The following packages will be installed:\n"
                                     "| lib (v1) | | app (v0.1) | \n\n"
                                     "Processing 'lib'...\nProcessing 'app'...\nDone.\n")
        self.assertIn("/app-0.1.tar.zst", self.repo.served())
        self.assertEqual(self.installed_in(fresh), {"app": "0.1", "lib": "1"})
        self.assertEqual(self.box.read(f"{fresh}/usr/share/app"), "app")
        self.assertEqual(self.assert_ok("--root", fresh, "lock").stdout, lock)


class Refusals(LockCase):
    def test_each_refusal_comes_before_anything_is_installed(self):
        self.repo.add("app", "1", depends=["lib@1"])
        self.repo.add("lib", "1")
        self.publish_and_update()
        app, lib = self.lock_line("app", "1"), self.lock_line("lib", "1")
        lib_hash = lib.split()[2]
        other = "0" * 64
        malformed = "ERROR: /tmp/x.lock:{}: malformed lock line"
        cases = [
            ("", malformed.format(1)),
            ("# vesk lock 2\n" + lib, malformed.format(1)),
            ("\n" + HEADER + lib, malformed.format(1)),
            (HEADER + "\n" + "lib 1\n", malformed.format(3)),
            (HEADER + lib + f"app 1 {other} x\n", malformed.format(3)),
            (HEADER + f"lib  1 {lib_hash}\n", malformed.format(2)),
            (HEADER + f"../lib 1 {lib_hash}\n", malformed.format(2)),
            (HEADER + f"lib .. {lib_hash}\n", malformed.format(2)),
            (HEADER + f"lib 1/2 {lib_hash}\n", malformed.format(2)),
            (HEADER + f"lib 1 {lib_hash.upper()}\n", malformed.format(2)),
            (HEADER + f"lib 1 {lib_hash[:63]}\n", malformed.format(2)),
            (HEADER + lib + lib, malformed.format(3)),
            # Every line is read before any package is looked up.
            (HEADER + f"nosuch 1 {other}\nbad\n", malformed.format(3)),
            (HEADER + f"nosuch 1 {other}\n",
             f"ERROR: Package 'nosuch' version 1 with digest {other} is not available"),
            (HEADER + f"lib 2 {lib_hash}\n",
             f"ERROR: Package 'lib' version 2 with digest {lib_hash} is not available"),
            (HEADER + app + f"lib 1 {other}\n",
             f"ERROR: Package 'lib' version 1 with digest {other} is not available"),
            (HEADER + app, "ERROR: Package 'app' needs 'lib', which the lock does not list"),
        ]
        for text, message in cases:
            with self.subTest(lock=text):
                self.box.write("/tmp/x.lock", text)
                for dry_run in ((), ("-n",)):
                    done = self.assert_fails("add", *dry_run, "--locked", "/tmp/x.lock")
                    self.assertEqual((done.stdout, done.stderr),
                                     (RESOLVING, f"Error: {message}\n"))
        self.assertEqual(self.box.installed(), {})
        self.assertFalse(any(p.endswith(".tar.zst") for p in self.repo.served()))

    def test_a_missing_lock_file(self):
        done = self.assert_fails("add", "--locked", "/tmp/none.lock")
        self.assertEqual(done.stderr, "Error: ERROR: Unable to read /tmp/none.lock\n\n"
                                      "Caused by:\n    No such file or directory\n")

    def test_package_names_do_not_go_with_a_lock(self):
        cases = [("add", "--locked", "/tmp/x.lock", "app"), ("add", "app", "--locked=x"),
                 ("add", "--locked"), ("add", "-f", "--locked", "x")]
        for args in cases:
            with self.subTest(args=args):
                done = self.vesk(*args)
                self.assertEqual(done.status, 2)
                self.assertTrue(done.stderr.startswith("error: "), done.stderr)


class LockQuery(LockCase):
    def test_a_package_without_a_recorded_digest_fails_the_lock(self):
        self.repo.add("app", "1", depends=["lib"])
        self.repo.add("lib", "1")
        self.publish_and_update()
        self.assertEqual(self.assert_ok("lock").stdout, HEADER)
        self.assert_ok("add", "app")
        db = self.box.path("/var/lib/vesk/local.db")
        no_digest = "Error: ERROR: Package '{}' has no recorded archive digest; reinstall it\n"
        # As an earlier vesk left them: one row missing, then the whole table.
        for sql, name in (("DELETE FROM package_digests WHERE name = 'lib'", "lib"),
                          ("DROP TABLE package_digests", "app")):
            with self.subTest(sql=sql):
                self.box_sql(db, sql)
                done = self.assert_fails("lock")
                self.assertEqual((done.stdout, done.stderr), ("", no_digest.format(name)))
        self.assert_ok("add", "app", "lib")
        self.assertEqual(self.assert_ok("lock").stdout,
                         HEADER + self.lock_line("app", "1") + self.lock_line("lib", "1"))

    @staticmethod
    def box_sql(db, sql):
        con = sqlite3.connect(db)
        try:
            con.execute(sql)
            con.commit()
        finally:
            con.close()


if __name__ == "__main__":
    unittest.main()
