"""Administration: the settings file, held packages, removing orphans, the history log and
installing a package archive from disk."""

import json
import os
import re
import shutil
import sqlite3
import stat
import time
import unittest

import pkgbuild
from fixture import VeskTestCase
from test_downloads import most_in_flight

CONF = "/etc/vesk/vesk.conf"
LOG = "/var/log/vesk.log"
LOCAL_DB = "/var/lib/vesk/local.db"
EXTRACTED = "/tmp/vesk/extracted"
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}
AT = "[2023-11-14T22:13:20Z] "
NOBODY = ("--reuid=65534", "--regid=65534", "--clear-groups", "/usr/local/bin/vesk")


def plan(*entries):
    return ("Resolving packages and dependencies...\n"
            "The following packages will be installed:\n"
            + "".join(f"| {name} (v{version}) | " for name, version in entries) + "\n\n")


def leftovers(box):
    """The working folders left under the extraction folder."""
    return os.listdir(box.path(EXTRACTED)) if box.exists(EXTRACTED) else []


def metadata(name, version, **more):
    return dict({"name": name, "version": version, "description": "", "maintainer": "",
                 "arch": "any"}, **more)


class SettingsFile(VeskTestCase):
    def conf(self, text):
        self.box.write(CONF, text)

    def test_bad_lines_stop_every_command_before_anything_is_done(self):
        cases = [
            ("Timeout 5\n", 1, "expected 'Key = Value'"),
            ("# fine\n\nTimeout = soon\n", 3,
             "Timeout must be a whole number of seconds from 0 (no limit) to 1000000, not 'soon'"),
            ("ParallelDownloads = 21\n", 1,
             "ParallelDownloads must be a whole number from 1 to 20, not '21'"),
            ("ProtectedPaths = /etc etc/x\n", 1,
             "ProtectedPaths entries must be absolute paths, not 'etc/x'"),
            ("HoldPackages = a ../b\n", 1, "'../b' is not a package name"),
            ("Log = vesk.log\n", 1, "Log must be an absolute path or empty, not 'vesk.log'"),
        ]
        for text, line, why in cases:
            self.conf(text)
            for command in (["update"], ["remove", "p"], ["list"], ["info", "p"]):
                with self.subTest(text=text, command=command[0]):
                    done = self.assert_fails(*command)
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(done.stderr, f"Error: ERROR: {CONF}:{line}: {why}\n")
                    self.assertFalse(self.box.exists(LOCAL_DB))

    def test_unknown_keys_warn_and_the_run_goes_on(self):
        self.repo.add("p", "1", data={"opt/p": "p"})
        self.publish_and_update()
        self.conf("timeout = 5\nColour = yes\nLog =\n")
        warnings = (f"WARN: {CONF}:1: unknown setting 'timeout'\n"
                    f"WARN: {CONF}:2: unknown setting 'Colour'\n")
        done = self.assert_ok("add", "p")
        self.assertEqual(done.stderr, warnings)
        self.assertEqual(self.box.installed(), {"p": "1"})
        self.assertEqual(self.assert_ok("list").stderr, warnings)

    def test_timeout_from_the_file_and_the_environment_over_it(self):
        self.box.set_repositories(f"{self.repo.url('silent')} core\n")
        self.conf("Timeout = 1\n")
        for env, seconds in (({}, 1), ({"VESK_TIMEOUT": "2"}, 2)):
            with self.subTest(env=env):
                started = time.monotonic()
                done = self.vesk("update", env=env, timeout=30)
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual(done.stderr, "ERROR: Unable to update repository 'core': "
                                              f"no data received for {seconds} seconds\n")

    def test_parallel_downloads_from_the_file_and_the_environment_over_it(self):
        names = [f"p{i}" for i in range(4)]
        for name in names:
            entry = self.repo.add(name, "1", data={f"opt/{name}": name})
            entry["url"] = self.repo.url(f"hold/300/{name}-1.tar.zst")
        self.publish_and_update()
        self.conf("ParallelDownloads = 1\n")
        for env, most in (({}, 1), ({"VESK_PARALLEL_DOWNLOADS": "4"}, 4)):
            with self.subTest(env=env):
                served = len(self.repo.served())
                self.assert_ok("add", *names, env=env)
                self.assertEqual(most_in_flight(self.repo.served()[served:]), most)

    def test_a_bad_variable_stops_only_the_commands_that_transfer(self):
        self.conf("Timeout = 5\n")
        env = {"VESK_TIMEOUT": "x"}
        self.assert_ok("list", env=env)
        self.assert_ok("remove", "ghost", env=env)
        done = self.assert_fails("update", env=env)
        self.assertEqual(done.stderr, "Error: ERROR: VESK_TIMEOUT must be a whole number of "
                                      "seconds from 0 (no limit) to 1000000, not 'x'\n")

    def test_the_example_of_the_readme_works_as_written(self):
        readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            settings = f.read().split("\n## Settings\n", 1)[1]
        example = settings.split("```\n", 2)[1]
        self.assertIn("Log = /var/log/vesk.log", example)
        self.conf(example)
        self.repo.add("p", "1", data={"opt/p": "p"})
        self.repo.add("kernel", "1", data={})
        self.publish_and_update()
        done = self.assert_ok("add", "p", env=EPOCH)
        self.assertEqual(done.stderr, "")
        self.assertTrue(self.box.read(LOG).endswith(f" updated repository 'core' (2 packages)\n"
                                                    f"{AT}installed p (1)\n"), self.box.read(LOG))
        self.repo.add("kernel", "2", data={})
        self.publish_and_update()
        self.assert_ok("add", "kernel@1")
        self.assertEqual(self.assert_ok("list", "--upgradable").stdout, "kernel 1 -> 2 [held]\n")

    def test_a_root_reads_the_file_inside_it(self):
        self.conf("broken\n")  # the host's: never read for the other root
        self.box.write("/srv/sys/etc/vesk/repositories.conf", f"{self.repo.base} core\n")
        self.box.write("/srv/sys/etc/vesk/vesk.conf", "Log = /var/log/sys.log\n")
        self.repo.add("p", "1", data={"opt/p": "p"})
        self.repo.publish()
        self.assert_ok("--root", "/srv/sys", "update", env=EPOCH)
        self.assert_ok("-r", "/srv/sys", "add", "p", env=EPOCH)
        self.assertEqual(self.box.read("/srv/sys/var/log/sys.log"),
                         f"{AT}updated repository 'core' (1 packages)\n{AT}installed p (1)\n")
        self.assertFalse(self.box.exists("/srv/sys" + LOG))
        self.box.write("/srv/sys/etc/vesk/vesk.conf", "\nLog\n")
        done = self.assert_fails("list", "--root", "/srv/sys")
        self.assertEqual(done.stderr, f"Error: ERROR: {CONF}:2: expected 'Key = Value'\n")


class Hold(VeskTestCase):
    def test_a_held_package_across_update_upgrade_list_and_add(self):
        for name in ("a", "b"):
            self.repo.add(name, "1", data={f"opt/{name}": "1"})
        self.publish_and_update()
        self.assert_ok("add", "a", "b")
        self.box.write(CONF, "HoldPackages = x a\n")
        for name in ("a", "b"):
            self.repo.add(name, "2", data={f"opt/{name}": "2"})
        self.repo.publish()
        done = self.assert_ok("update")
        self.assertEqual(done.stdout, "Updating repositories...\n"
                                      "Updated 'core' repository (4 packages updated)\n"
                                      "INFO: 1 packages updates are available. Run 'vesk upgrade'\n")
        self.assertEqual(self.assert_ok("list", "--upgradable").stdout,
                         "a 1 -> 2 [held]\nb 1 -> 2\n")
        held = "WARN: 'a' is held at 1; 2 is available\n"
        done = self.assert_ok("upgrade")
        self.assertEqual(done.stdout, "Retrieving updates...\n" + held
                         + "Resolving packages and dependencies...\n"
                         "WARN: 'b' is already installed. It will be re-installed\n"
                         "The following packages will be installed:\n| b (v2) | \n\n"
                         "Processing 'b'...\nDone.\n")
        self.assertEqual(self.box.installed(), {"a": "1", "b": "2"})
        done = self.assert_ok("upgrade")
        self.assertEqual(done.stdout, "Retrieving updates...\n" + held
                         + "Nothing to do. System already up to date.\n")
        self.assertEqual(self.assert_ok("update").stdout,
                         "Updating repositories...\n"
                         "Updated 'core' repository (4 packages updated)\n")
        # Asked for by name, a held package is installed all the same.
        self.assert_ok("add", "a")
        self.assertEqual(self.box.installed(), {"a": "2", "b": "2"})
        self.assertEqual(self.box.read("/opt/a"), "2")


class VersionOrder(VeskTestCase):
    def test_the_same_repository_gives_different_picks_under_each_order(self):
        for version in ("1.9", "1.10"):
            self.repo.add("p", version, data={"opt/p": version})
        self.repo.add("q", "2.0", data={"opt/q": "2.0"})
        self.publish_and_update()
        self.assert_ok("add", "p@1.10", "q")
        # By text 1.9 is the newest: it replaces 1.10.
        self.assertEqual(self.assert_ok("list", "--upgradable").stdout, "p 1.10 -> 1.9\n")
        self.box.write(CONF, "VersionOrder = natural\n")
        self.assertEqual(self.assert_ok("list", "--upgradable").stdout, "")
        self.assertEqual(self.assert_ok("upgrade").stdout,
                         "Retrieving updates...\nNothing to do. System already up to date.\n")
        self.assertEqual(self.box.installed(), {"p": "1.10", "q": "2.0"})
        # A later version is an upgrade; one that sorts before the installed one never is.
        self.repo.add("p", "1.11", data={"opt/p": "1.11"})
        self.repo.add("q", "10.0", data={"opt/q": "10.0"})
        self.repo.add("q", "1.0", data={"opt/q": "1.0"})
        self.repo.publish()
        done = self.assert_ok("update")
        self.assertTrue(done.stdout.endswith(
            "INFO: 2 packages updates are available. Run 'vesk upgrade'\n"), done.stdout)
        self.assertEqual(self.assert_ok("list", "--upgradable").stdout,
                         "p 1.10 -> 1.11\nq 2.0 -> 10.0\n")
        self.assert_ok("upgrade")
        self.assertEqual(self.box.installed(), {"p": "1.11", "q": "10.0"})
        self.assertEqual(self.box.read("/opt/q"), "10.0")
        self.assert_ok("add", "-f", "p")
        self.assertEqual(self.box.installed()["p"], "1.11")
        # By text again the newest is what sorts last byte by byte.
        self.box.write(CONF, "VersionOrder = text\n")
        self.assertEqual(self.assert_ok("list", "--upgradable").stdout,
                         "p 1.11 -> 1.9\nq 10.0 -> 2.0\n")
        self.box.write(CONF, "VersionOrder = sort-V\n")
        done = self.assert_fails("list", "--upgradable")
        self.assertEqual(done.stderr, f"Error: ERROR: {CONF}:1: VersionOrder must be 'text' or "
                                      "'natural', not 'sort-V'\n")

class Orphans(VeskTestCase):
    def test_removed_round_by_round_in_byte_order(self):
        # app needs lib1, Zed and shared; lib1 needs lib0; keep needs shared too.
        self.repo.add("app", "1", data={"opt/app": "a"}, depends=["lib1", "Zed", "shared"])
        self.repo.add("lib1", "1", data={"opt/lib1": "1"}, depends=["lib0"])
        for name in ("lib0", "Zed", "shared"):
            self.repo.add(name, "1", data={f"opt/{name}": name})
        self.repo.add("keep", "1", data={"opt/keep": "k"}, depends=["shared"])
        self.publish_and_update()
        self.assert_ok("add", "app", "keep")
        self.assert_ok("remove", "app")
        self.assertEqual(self.assert_ok("list", "--orphans").stdout, "Zed 1\nlib1 1\n")

        for flag in ("-n", "--dry-run"):
            self.assertEqual(self.assert_ok("remove", "--orphans", flag).stdout,
                             "Zed\nlib1\nlib0\n")
        self.assertEqual(len(self.box.installed()), 5)
        done = self.assert_ok("remove", "--orphans", env=EPOCH)
        self.assertEqual(done.stdout, "Retrieving installed packages...\n"
                                      "Processing Zed\nProcessing lib1\nProcessing lib0\nDone.\n")
        self.assertEqual(done.stderr, "")
        self.assertEqual(self.box.installed(), {"keep": "1", "shared": "1"})
        for name in ("Zed", "lib1", "lib0"):
            self.assertFalse(self.box.exists(f"/opt/{name}"))
        self.assertTrue(self.box.read(LOG).endswith(
            f"{AT}removed Zed (1)\n{AT}removed lib1 (1)\n{AT}removed lib0 (1)\n"))

        self.assertEqual(self.assert_ok("remove", "--orphans").stdout, "Nothing to remove\n")
        self.assertEqual(self.assert_ok("remove", "--orphans", "-n").stdout, "")
        self.assertEqual(self.assert_ok("remove", "--orphans").stdout, "Nothing to remove\n")

    def test_names_with_orphans_are_a_command_line_error(self):
        for args in (("remove", "--orphans", "x"), ("remove", "-n", "x")):
            done = self.vesk(*args)
            self.assertEqual(done.status, 2, args)
            self.assertTrue(done.stderr.startswith("error: "), done.stderr)


class HistoryLog(VeskTestCase):
    def test_every_kind_of_line(self):
        self.box.write(CONF, "Log = /var/log/vesk-admin/history.log\n")
        log = "/var/log/vesk-admin/history.log"
        self.repo.add("p", "1", data={"opt/p": "1"})
        self.repo.publish()
        self.assert_ok("update", env=EPOCH)
        self.assert_ok("add", "p", env=EPOCH)
        self.assert_ok("add", "p", env=EPOCH)
        self.repo.add("p", "2", data={"opt/p": "2"})
        self.repo.publish()
        self.assert_ok("update", env=EPOCH)
        self.assert_ok("upgrade", env=EPOCH)
        self.assert_ok("remove", "p", env=EPOCH)
        self.assertEqual(self.box.read(log),
                         f"{AT}updated repository 'core' (1 packages)\n"
                         f"{AT}installed p (1)\n"
                         f"{AT}reinstalled p (1)\n"
                         f"{AT}updated repository 'core' (2 packages)\n"
                         f"{AT}upgraded p (1 -> 2)\n"
                         f"{AT}removed p (2)\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.box.path(log)).st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(self.box.path("/var/log/vesk-admin")).st_mode),
                         0o755)
        # Without SOURCE_DATE_EPOCH: the current time in UTC.
        before = time.time()
        self.assert_ok("add", "p")
        last = self.box.read(log).splitlines()[-1]
        found = re.fullmatch(r"\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\] installed p \(2\)", last)
        self.assertIsNotNone(found, last)
        stamp = time.mktime(time.strptime(found.group(1), "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
        self.assertLessEqual(abs(stamp - before), 5)

    def test_a_log_that_cannot_be_written_warns_once_and_fails_nothing(self):
        os.makedirs(self.box.path("/var/log/taken"))
        self.box.write(CONF, "Log = /var/log/taken\n")
        for name in ("a", "b"):
            self.repo.add(name, "1", data={f"opt/{name}": name})
        self.repo.publish()
        done = self.assert_ok("update")
        self.assertEqual(done.stderr, "WARN: Unable to write /var/log/taken: Is a directory\n")
        done = self.assert_ok("add", "a", "b")
        self.assertEqual(done.stderr, "WARN: Unable to write /var/log/taken: Is a directory\n")
        self.assertTrue(done.stdout.endswith("Done.\n"))
        self.assertEqual(self.box.installed(), {"a": "1", "b": "1"})

    def test_an_empty_setting_turns_the_log_off(self):
        if self.box.exists(LOG):
            os.unlink(self.box.path(LOG))
        self.box.write(CONF, "Log =\n")
        self.repo.add("p", "1", data={"opt/p": "1"})
        self.publish_and_update()
        self.assert_ok("add", "p")
        self.assert_ok("remove", "p")
        self.assertFalse(self.box.exists(LOG))

    def make_local_db(self, script):
        """local.db as another program made it, before any vesk ran."""
        path = self.box.path(LOCAL_DB)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        con = sqlite3.connect(path)
        try:
            con.executescript(script)
            con.commit()
        finally:
            con.close()
        os.chmod(path, 0o644)

    def test_a_failed_registration_keeps_its_whole_report(self):
        # The two-column `packages` table: the version lookup for the log finds what it
        # needs, and registration, which writes `origin`, fails with the database's error.
        self.make_local_db("CREATE TABLE packages (name TEXT PRIMARY KEY, version TEXT NOT NULL);"
                           "INSERT INTO packages VALUES ('old', '0');")
        self.repo.add("p", "1", data={"opt/p": "1"})
        self.repo.add("old", "1", data={"opt/old": "1"})
        self.repo.publish()
        self.assert_ok("update", env=EPOCH)
        for name, installed in (("p", ""), ("old", "WARN: 'old' is already installed. "
                                                   "It will be re-installed\n")):
            with self.subTest(name=name):
                done = self.vesk("add", name, env=EPOCH)
                self.assertEqual(
                    (done.stdout, done.stderr, done.status),
                    ("Resolving packages and dependencies...\n" + installed +
                     f"The following packages will be installed:\n| {name} (v1) | \n\n"
                     f"Processing '{name}'...\n",
                     f"Error: ERROR: Unable to register installation of {name} into database\n"
                     "\nCaused by:\n"
                     f"    0: ERROR: Failed to register package {name} into database\n"
                     "    1: table packages has no column named origin\n", 1))
                # Placed, then not registered: the failure is registration's own.
                self.assertEqual(self.box.read(f"/opt/{name}"), "1")
        self.assertEqual(self.box.installed(), {"old": "0"})
        self.assertEqual([row[1] for row in self.box.query(LOCAL_DB, "PRAGMA table_info(packages)")],
                         ["name", "version"])
        self.assertEqual(self.box.read(LOG), f"{AT}updated repository 'core' (2 packages)\n")

    def test_a_replaced_version_that_cannot_be_read_warns_and_the_install_stands(self):
        # A foreign table whose version may be NULL: the log cannot tell what was replaced.
        self.make_local_db("CREATE TABLE packages (name TEXT PRIMARY KEY, version TEXT, "
                           "origin TEXT NOT NULL, installed_at DATETIME);"
                           "INSERT INTO packages VALUES ('p', NULL, 'official', NULL);")
        self.repo.add("p", "1", data={"opt/p": "1"})
        self.repo.publish()
        self.assert_ok("update", env=EPOCH)
        done = self.vesk("add", "p", env=EPOCH)
        self.assertEqual(done.status, 0, done.stderr)
        self.assertTrue(done.stdout.endswith("Processing 'p'...\nDone.\n"), done.stdout)
        self.assertRegex(done.stderr, rf"^WARN: Unable to write {LOG}: [^\n]+\n$")
        self.assertEqual(self.box.installed(), {"p": "1"})
        self.assertEqual(self.box.read(LOG), f"{AT}updated repository 'core' (1 packages)\n")


class LocalArchive(VeskTestCase):
    def archive(self, name, version, meta="standard", filename=None, **build):
        """Builds the archive under /srv/pkgs; `meta` None leaves metadata.json out."""
        folder = self.box.path("/srv/pkgs")
        os.makedirs(folder, exist_ok=True)
        build.setdefault("data", {f"opt/{name}/file": version})
        meta = metadata(name, version) if meta == "standard" else meta
        pkgbuild.build_package(folder, name, version, metadata=meta, filename=filename, **build)
        return f"/srv/pkgs/{filename or f'{name}-{version}.tar.zst'}"

    def origin(self, name):
        return self.box.query(LOCAL_DB, "SELECT origin FROM packages WHERE name = ?", (name,))

    def info_line(self, name, label):
        lines = self.assert_ok("info", name).stdout.splitlines()
        return [line for line in lines if line.startswith(label)]

    def test_an_archive_without_depends_and_reinstalled_from_a_repository_later(self):
        path = self.archive("hello", "1.1")
        with open(self.box.path(path), "rb") as f:
            content = f.read()
        done = self.assert_ok("add", "./hello-1.1.tar.zst", cwd="/srv/pkgs", env=EPOCH)
        self.assertEqual(done.stdout, plan(("hello", "1.1")) + "Processing 'hello'...\nDone.\n")
        self.assertEqual(self.box.installed(), {"hello": "1.1"})
        self.assertEqual(self.box.read("/opt/hello/file"), "1.1")
        self.assertEqual(self.origin("hello"), [("local",)])
        self.assertEqual(self.info_line("hello", "Origin"), ["Origin      : local"])
        self.assertEqual(self.info_line("hello", "Reason"), ["Reason      : explicit"])
        with open(self.box.path(path), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(leftovers(self.box), [])
        self.assertEqual(self.box.read(LOG), f"{AT}installed hello (1.1)\n")

        # The repository's newer version is an upgrade like any other.
        self.repo.add("hello", "1.2", data={"opt/hello/file": "1.2"})
        self.publish_and_update()
        self.assertEqual(self.assert_ok("list", "--upgradable").stdout, "hello 1.1 -> 1.2\n")
        self.assert_ok("upgrade")
        self.assertEqual(self.box.installed(), {"hello": "1.2"})
        self.assertEqual(self.origin("hello"), [("official",)])
        self.assertEqual(self.info_line("hello", "Origin"), ["Origin      : official"])
        self.assertTrue(self.box.exists(path))

    def test_an_archive_with_depends_from_the_repositories(self):
        self.repo.add("lib", "1", data={"opt/lib": "l"}, depends=["base"])
        self.repo.add("base", "3", data={"opt/base": "b"})
        self.publish_and_update()
        path = self.archive("app", "0.1", meta=metadata("app", "0.1", depends=["lib@1"],
                                                        post_install=True),
                            hooks={"post_install": "echo app installed"})
        done = self.assert_ok("add", "--dry-run", path)
        self.assertEqual(done.stdout, plan(("base", "3"), ("lib", "1"), ("app", "0.1")))
        self.assertEqual(self.box.installed(), {})
        self.assertEqual(leftovers(self.box), [])
        done = self.assert_ok("add", path)
        self.assertEqual(done.stdout, plan(("base", "3"), ("lib", "1"), ("app", "0.1"))
                         + "Processing 'base'...\nProcessing 'lib'...\nProcessing 'app'...\n"
                         "Executing post-installation script...\napp installed\nDone.\n")
        self.assertEqual(self.box.installed(), {"base": "3", "lib": "1", "app": "0.1"})
        self.assertEqual(self.origin("lib"), [("official",)])
        self.assertEqual(self.info_line("lib", "Reason"), ["Reason      : dependency"])
        self.assertEqual(self.info_line("app", "Depends"), ["Depends     : lib"])
        # Installed again from the same archive: a reinstall, announced as one.
        done = self.assert_ok("add", path)
        self.assertIn("WARN: 'app' is already installed. It will be re-installed\n", done.stdout)
        self.assertTrue(self.box.read(LOG).endswith("reinstalled app (0.1)\n"))

    def test_a_missing_dependency_is_not_found_in_the_repositories(self):
        self.publish_and_update()
        path = self.archive("app", "1", meta=metadata("app", "1", depends=["nowhere"]))
        done = self.assert_fails("add", path)
        self.assertTrue(done.stderr.startswith(
            "Error: ERROR: Package nowhere not found in repositories."), done.stderr)
        self.assertEqual(self.box.installed(), {})

    def as_nobody(self, *args, cwd="/"):
        return self.box.run(*NOBODY, *args, program="/usr/bin/setpriv", cwd=cwd)

    def snapshot(self, inside):
        """Every path below a folder of the sandbox (itself included) with its owner, mode and
        modification time; empty when it is missing."""
        found = {}
        top = self.box.path(inside)
        if not os.path.lexists(top):
            return found
        for folder, folders, files in os.walk(top):
            for path in [folder] + [os.path.join(folder, n) for n in folders + files]:
                info = os.lstat(path)
                found[path] = (info.st_uid, info.st_mode, info.st_mtime_ns)
        return found

    def test_a_dry_run_by_another_user_reads_the_archive_in_a_folder_of_its_own(self):
        self.repo.add("lib", "1", data={"opt/lib": "l"})
        self.publish_and_update()
        path = self.archive("app", "0.1", meta=metadata("app", "0.1", depends=["lib"]))
        own = "/tmp/vesk-65534"
        expected = plan(("lib", "1"), ("app", "0.1"))
        for first in (True, False):
            with self.subTest(root_installed_before=not first):
                if not first:
                    # Root's working folder exists now, and nobody may write in it.
                    self.assert_ok("add", path)
                    self.assertTrue(self.box.exists(EXTRACTED))
                    expected = ("Resolving packages and dependencies...\n"
                                "WARN: 'app' is already installed. It will be re-installed\n"
                                "Dependency 'lib' already satified\n"
                                "The following packages will be installed:\n| app (v0.1) | \n\n")
                before = {inside: self.snapshot(inside) for inside in ("/tmp/vesk", "/var/lib/vesk", "/var/cache/vesk")}
                installed = self.box.installed()
                for typed, cwd in ((path, "/"), ("./app-0.1.tar.zst", "/srv/pkgs")):
                    done = self.as_nobody("add", "--dry-run", typed, cwd=cwd)
                    self.assertEqual((done.stdout, done.stderr, done.status), (expected, "", 0))
                self.assertEqual({inside: self.snapshot(inside) for inside in before}, before)
                self.assertEqual(self.box.installed(), installed)
                self.assertEqual(os.listdir(self.box.path(own + "/extracted")), [])
                for folder in (own, own + "/extracted"):
                    info = os.lstat(self.box.path(folder))
                    self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (65534, 0o755))

        # The folder of its own follows the safety rules of every folder under /tmp.
        shutil.rmtree(self.box.path(own))
        os.symlink("/srv", self.box.path(own))
        os.lchown(self.box.path(own), 1234, 1234)
        refusals = [("symlink owned by uid 1234", None)]
        for reason, mode in refusals + [("owned by uid 1234", 0o755),
                                        ("writable by group or others", 0o775)]:
            with self.subTest(reason=reason):
                if mode is not None:
                    if os.path.islink(self.box.path(own)):
                        os.unlink(self.box.path(own))
                    os.makedirs(self.box.path(own), exist_ok=True)
                    os.chmod(self.box.path(own), mode)
                    os.chown(self.box.path(own), 1234 if "uid" in reason else 65534, 65534)
                done = self.as_nobody("add", "--dry-run", path)
                self.assertEqual((done.stdout, done.stderr, done.status),
                                 ("Resolving packages and dependencies...\n",
                                  f"Error: ERROR: Unable to extract {path}\n\nCaused by:\n"
                                  f"    ERROR: Refusing to use {own}: {reason}\n", 1))
        self.assertEqual(os.listdir(self.box.path("/srv")), ["pkgs"])

    def test_archives_that_are_not_package_archives(self):
        bad = self.box.path("/srv/pkgs")
        os.makedirs(bad)
        with open(os.path.join(bad, "plain.tar.zst"), "wb") as f:
            f.write(b"not a zstd stream at all\n" * 10)
        cases = [
            ("./missing.tar.zst", None, "No such file or directory"),
            ("./no-meta.tar.zst", dict(meta=None), "no metadata.json"),
            ("./bad-json.tar.zst", dict(meta="{\"name\": "), "metadata.json: "),
            ("./slash.tar.zst", dict(meta=metadata("a/b", "1")), "unsafe package name 'a/b'"),
            ("./dots.tar.zst", dict(meta=metadata("..", "1")), "unsafe package name '..'"),
            ("./empty.tar.zst", dict(meta=metadata("", "1")), "unsafe package name ''"),
            ("./version.tar.zst", dict(meta=metadata("v", "1/2")), "unsafe version '1/2'"),
            ("./dep.tar.zst", dict(meta=metadata("d", "1", depends=["x/y"])),
             "invalid dependency 'x/y'"),
        ]
        for typed, build, why in cases:
            with self.subTest(typed=typed):
                if build is not None:
                    self.archive("x", "1", filename=typed[2:], **build)
                done = self.assert_fails("add", typed, cwd="/srv/pkgs")
                self.assertEqual(done.stdout, "Resolving packages and dependencies...\n")
                prefix = f"Error: ERROR: {typed} is not a package archive: "
                self.assertTrue(done.stderr.startswith(prefix + why), done.stderr)
                self.assertEqual(self.box.installed(), {})
                self.assertEqual(leftovers(self.box), [])
        done = self.assert_fails("add", "./plain.tar.zst", cwd="/srv/pkgs")
        self.assertTrue(done.stderr.startswith(
            "Error: ERROR: ./plain.tar.zst is not a package archive: "), done.stderr)


if __name__ == "__main__":
    unittest.main()
