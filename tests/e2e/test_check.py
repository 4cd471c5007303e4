"""`vesk check`, and configuration files an administrator edited across upgrades and removals."""

import os
import shutil
import sqlite3

from fixture import VeskTestCase
from pkgbuild import File, Symlink

LOCAL_DB = "/var/lib/vesk/local.db"
NOBODY = ("--reuid=65534", "--regid=65534", "--clear-groups", "/usr/local/bin/vesk")


class Check(VeskTestCase):
    def install(self, name, data, version="1", *more):
        self.repo.add(name, version, data=data)
        for other, other_data in more:
            self.repo.add(other, "1", data=other_data)
        self.publish_and_update()
        self.assert_ok("add", name, *(other for other, _ in more))

    def test_each_difference(self):
        # (path placed, change made on disk, the lines check prints for it)
        def replace(path, content, mode=0o644):
            os.unlink(path)
            with open(path, "w") as f:
                f.write(content)
            os.chmod(path, mode)

        def relink(path, target):
            os.unlink(path)
            os.symlink(target, path)

        cases = [
            ("opt/p/a-same", lambda p: None, []),
            ("opt/p/b-gone", os.unlink, ["missing"]),
            ("opt/p/c-same-size", lambda p: replace(p, "Y"), ["content changed"]),
            ("opt/p/d-longer", lambda p: replace(p, "longer"), ["content changed"]),
            ("opt/p/e-mode", lambda p: os.chmod(p, 0o4755), ["mode changed (0644 -> 4755)"]),
            ("opt/p/f-owner", lambda p: os.chown(p, 1, 2), ["owner changed (0:0 -> 1:2)"]),
            ("opt/p/g-all", lambda p: (replace(p, "all", 0o600), os.chown(p, 3, 3)),
             ["content changed", "mode changed (0644 -> 0600)", "owner changed (0:0 -> 3:3)"]),
            ("opt/p/h-folder", lambda p: (os.unlink(p), os.mkdir(p)),
             ["type changed (file -> folder)"]),
            ("opt/p/i-fifo", lambda p: (os.unlink(p), os.mkfifo(p)),
             ["type changed (file -> other)"]),
            ("opt/p/j-file-to-symlink", lambda p: relink(p, "/opt/p/a-same"),
             ["type changed (file -> symlink)"]),
            ("opt/p/k-link", lambda p: relink(p, "elsewhere"),
             ["link target changed (a-same -> elsewhere)"]),
            ("opt/p/l-link-to-file", lambda p: replace(p, "X"), ["type changed (symlink -> file)"]),
            ("opt/p/m-link-to-folder", lambda p: (os.unlink(p), os.mkdir(p)),
             ["type changed (symlink -> folder)"]),
            ("etc/p.conf", lambda p: replace(p, "edited"), ["modified configuration file"]),
            ("etc/p-mode.conf", lambda p: (replace(p, "edited"), os.chmod(p, 0o640)),
             ["modified configuration file", "mode changed (0644 -> 0640)"]),
        ]
        # The "-link" paths are placed as links to "a-same", the others as files holding "X".
        data = [Symlink(path, "a-same") if "-link" in path else File(path, "X")
                for path, _, _ in cases]
        self.install("p", data, "1", ("quiet", {"opt/quiet/x": "x"}))
        done = self.assert_ok("check")
        self.assertEqual(done.stdout, f"2 packages, {len(cases) + 1} files checked, 0 altered\n")

        for path, change, _ in cases:
            change(self.box.path("/" + path))
        expected = []
        for path, _, lines in sorted(cases, key=lambda case: case[0]):
            expected += [f"p: /{path}: {line}" for line in lines]
        altered = sum(1 for path, _, lines in cases
                      if any(line != "modified configuration file" for line in lines))
        done = self.vesk("check")
        self.assertEqual(done.status, 1, done.stderr)
        self.assertEqual(done.stdout.splitlines(), expected + [
            f"2 packages, {len(cases) + 1} files checked, {altered} altered"])
        self.assertEqual(done.stderr, "")

        quiet = self.vesk("check", "--quiet", "quiet", "p")
        self.assertEqual((quiet.status, quiet.stdout.splitlines()), (1, expected))
        self.assertEqual(self.assert_ok("check", "quiet", "quiet").stdout,
                         "1 packages, 1 files checked, 0 altered\n")

    def test_only_edited_configuration_files_exit_zero(self):
        self.install("p", {"etc/p.conf": "a=1\n", "usr/share/p/x": "x"})
        self.box.write("/etc/p.conf", "a=2\n")
        done = self.assert_ok("check")
        self.assertEqual(done.stdout, "p: /etc/p.conf: modified configuration file\n"
                                      "1 packages, 2 files checked, 0 altered\n")

    def test_names_are_checked_in_name_order_and_unknown_names_fail_first(self):
        self.install("b", {"opt/b": "b"}, "1", ("a", {"opt/a": "a"}))
        os.unlink(self.box.path("/opt/a"))
        os.unlink(self.box.path("/opt/b"))
        done = self.vesk("check", "b", "a")
        self.assertEqual((done.status, done.stdout),
                         (1, "a: /opt/a: missing\nb: /opt/b: missing\n"
                             "2 packages, 2 files checked, 2 altered\n"))
        done = self.assert_fails("check", "a", "ghost")
        self.assertEqual((done.stdout, done.stderr),
                         ("", "Error: ERROR: Package 'ghost' is not installed\n"))

    def test_as_a_user_who_cannot_read_everything(self):
        self.install("p", [File("opt/p/public", "x"), File("opt/p/secret", "s", mode=0o600),
                           File("opt/p/sealed/inner", "i")])
        os.chmod(self.box.path("/opt/p/sealed"), 0o700)
        done = self.box.run(*NOBODY, "check", program="/usr/bin/setpriv")
        self.assertEqual((done.status, done.stderr), (1, ""))
        self.assertEqual(done.stdout,
                         "p: /opt/p/sealed/inner: unreadable (Permission denied)\n"
                         "p: /opt/p/secret: unreadable (Permission denied)\n"
                         "1 packages, 3 files checked, 2 altered\n")
        self.assertEqual(self.assert_ok("check").stdout, "1 packages, 3 files checked, 0 altered\n")

    def test_a_package_from_an_earlier_vesk_until_it_is_reinstalled(self):
        self.install("p", {"etc/p.conf": "a=1\n"})
        con = sqlite3.connect(self.box.path(LOCAL_DB))
        con.executescript("DROP TABLE package_file_facts; DROP TABLE package_facts_recorded;")
        con.close()
        self.box.write("/etc/p.conf", "mine\n")
        done = self.assert_ok("check")
        self.assertEqual(done.stdout, "p: not checked (no recorded digests; reinstall it)\n"
                                      "1 packages, 0 files checked, 0 altered\n")
        # Without a recorded digest nothing tells an edit: the file is replaced as ever.
        done = self.assert_ok("add", "-f", "p")
        self.assertTrue(done.stdout.endswith("Processing 'p'...\nDone.\n"), done.stdout)
        self.assertEqual(self.box.read("/etc/p.conf"), "a=1\n")
        self.assertEqual(self.assert_ok("check").stdout, "1 packages, 1 files checked, 0 altered\n")


class Configuration(VeskTestCase):
    """Configuration files across an upgrade: (file, administrator's change, new version's
    content, expected content on disk, expected .vesknew content, warned)."""

    CASES = [
        ("edited-same-new", "mine", "base", "mine", None, False),
        ("edited-new", "mine", "new", "mine", "new", True),
        ("edited-as-new", "new", "new", "new", None, False),
        ("deleted", None, "new", "new", None, False),
        ("untouched", "base", "new", "new", None, False),
    ]

    def publish(self, version, data):
        self.repo.index = {}
        self.repo.add("p", version, data=data)
        self.publish_and_update()

    def test_upgrade_keeps_edits_and_a_later_upgrade_compares_with_the_same_base(self):
        self.publish("1", [File(f"etc/p/{name}", "base") for name, *_ in self.CASES] +
                          [File("etc/p/mode-only", "base"), File("etc/p/dropped", "base"),
                           File("etc/p/dropped-untouched", "base"), File("etcx/p", "base")])
        self.assert_ok("add", "p")
        for name, mine, *_ in self.CASES:
            if mine is None:
                os.unlink(self.box.path(f"/etc/p/{name}"))
            else:
                self.box.write(f"/etc/p/{name}", mine)
        os.chmod(self.box.path("/etc/p/mode-only"), 0o600)
        self.box.write("/etc/p/dropped", "mine")
        self.box.write("/etcx/p", "mine")  # not below /etc: replaced as any file

        self.publish("2", [File(f"etc/p/{name}", new) for name, _, new, *_ in self.CASES] +
                          [File("etc/p/mode-only", "new"), File("etcx/p", "new")])
        done = self.assert_ok("upgrade")
        warned = "".join(f"WARN: /etc/p/{name} was modified; the new version is saved as "
                         f"/etc/p/{name}.vesknew\n" for name, *_, w in self.CASES if w)
        self.assertIn("Processing 'p'...\n", done.stdout)
        after = done.stdout.split("Processing 'p'...\n", 1)[1]
        self.assertEqual(after, warned + "WARN: /etc/p/dropped was modified; saved as "
                                         "/etc/p/dropped.vesksave\nDone.\n")
        for name, _, _, on_disk, vesknew, _ in self.CASES:
            with self.subTest(name):
                self.assertEqual(self.box.read(f"/etc/p/{name}"), on_disk)
                self.assertEqual(self.box.read(f"/etc/p/{name}.vesknew")
                                 if self.box.exists(f"/etc/p/{name}.vesknew") else None, vesknew)
        self.assertEqual(self.box.read("/etc/p/mode-only"), "new")
        self.assertEqual(self.box.read("/etcx/p"), "new")
        self.assertEqual(self.box.read("/etc/p/dropped.vesksave"), "mine")
        self.assertFalse(self.box.exists("/etc/p/dropped"))
        self.assertFalse(self.box.exists("/etc/p/dropped-untouched"))
        self.assertEqual(self.assert_ok("files", "p").stdout.count(".vesk"), 0)

        done = self.assert_ok("check")
        self.assertEqual(done.stdout,
                         "p: /etc/p/edited-new: modified configuration file\n"
                         "p: /etc/p/edited-same-new: modified configuration file\n"
                         "1 packages, 7 files checked, 0 altered\n")

        # The base stays the first version's file: a third version is compared with it.
        self.publish("3", [File("etc/p/edited-new", "newer"),
                           File("etc/p/edited-same-new", "base")])
        done = self.assert_ok("upgrade")
        self.assertIn("Processing 'p'...\nWARN: /etc/p/edited-new was modified; the new version "
                      "is saved as /etc/p/edited-new.vesknew\n", done.stdout)
        self.assertEqual(self.box.read("/etc/p/edited-new.vesknew"), "newer")
        self.assertEqual(self.box.read("/etc/p/edited-new"), "mine")

    def test_remove_saves_edited_files_and_leaves_the_rest_as_before(self):
        self.publish("1", [File("etc/p/edited", "base"), File("etc/p/untouched", "base"),
                           File("etc/p/mode-only", "base"), File("opt/p/data", "base")])
        self.assert_ok("add", "p")
        self.box.write("/etc/p/edited", "mine")
        self.box.write("/opt/p/data", "mine")
        os.chmod(self.box.path("/etc/p/mode-only"), 0o600)
        self.box.write("/etc/p/edited.vesknew", "left by an upgrade")
        done = self.assert_ok("remove", "p")
        self.assertEqual(done.stdout,
                         "Retrieving installed packages...\nProcessing p\n"
                         "WARN: /etc/p/edited was modified; saved as /etc/p/edited.vesksave\n"
                         "Done.\n")
        self.assertEqual(sorted(os.listdir(self.box.path("/etc/p"))),
                         ["edited.vesknew", "edited.vesksave"])
        self.assertEqual(self.box.read("/etc/p/edited.vesksave"), "mine")
        self.assertFalse(self.box.exists("/opt/p"))

    def test_a_file_no_package_owns_is_kept_on_install_and_saved_on_removal(self):
        self.publish("1", [File("etc/app.conf", "base"), File("etc/same.conf", "base"),
                           File("etc/shared.conf", "p's"), File("opt/p/data", "base")])
        self.repo.add("q", "1", data=[File("etc/shared.conf", "q's")])
        self.publish_and_update()
        self.assert_ok("add", "q")
        self.box.write("/etc/app.conf", "mine")
        self.box.write("/etc/same.conf", "base")
        self.box.write("/opt/p/data", "mine")  # not a configuration file: replaced as ever
        done = self.assert_ok("add", "p")
        self.assertTrue(done.stdout.endswith(
            "Processing 'p'...\n"
            "WARN: '/etc/shared.conf' of 'p' replaces the file of 'q'\n"
            "WARN: /etc/app.conf was modified; the new version is saved as /etc/app.conf.vesknew\n"
            "Done.\n"), done.stdout)
        for path, content in (("/etc/app.conf", "mine"), ("/etc/app.conf.vesknew", "base"),
                              ("/etc/same.conf", "base"), ("/etc/shared.conf", "p's"),
                              ("/opt/p/data", "base")):
            self.assertEqual(self.box.read(path), content, path)
        self.assertFalse(self.box.exists("/etc/same.conf.vesknew"))
        # The package's file is what the administrator's counts as an edit of from now on.
        self.assertEqual(self.assert_ok("check", "p").stdout,
                         "p: /etc/app.conf: modified configuration file\n"
                         "1 packages, 4 files checked, 0 altered\n")
        done = self.assert_ok("add", "-f", "p")
        self.assertTrue(done.stdout.endswith("Done.\n"), done.stdout)
        self.assertNotIn("app.conf", done.stdout)
        self.assertEqual(self.box.read("/etc/app.conf"), "mine")
        done = self.assert_ok("remove", "p")
        self.assertIn("WARN: /etc/app.conf was modified; saved as /etc/app.conf.vesksave\n",
                      done.stdout)
        self.assertEqual(self.box.read("/etc/app.conf.vesksave"), "mine")

    def test_a_saved_copy_is_never_overwritten(self):
        # Each round edits the file and drops it, by removal or by a version without it; the
        # copies take the first free name, past one somebody else left.
        self.publish("1", [File("etc/p.conf", "base")])
        self.box.write("/etc/p.conf.vesksave.2", "somebody's")
        rounds = [("remove", ".vesksave"), ("remove", ".vesksave.1"), ("upgrade", ".vesksave.3")]
        for n, (how, suffix) in enumerate(rounds):
            with self.subTest(how=how, suffix=suffix):
                self.publish("1", [File("etc/p.conf", "base")])
                self.assert_ok("add", "p")
                self.box.write("/etc/p.conf", f"edit {n}")
                if how == "remove":
                    done = self.assert_ok("remove", "p")
                else:
                    self.publish("2", [File("etc/other.conf", "base")])
                    done = self.assert_ok("upgrade")
                self.assertIn(f"WARN: /etc/p.conf was modified; saved as /etc/p.conf{suffix}\n",
                              done.stdout)
                self.assertFalse(self.box.exists("/etc/p.conf"))
        self.assertEqual({suffix: self.box.read(f"/etc/p.conf{suffix}")
                          for suffix in (".vesksave", ".vesksave.1", ".vesksave.2", ".vesksave.3")},
                         {".vesksave": "edit 0", ".vesksave.1": "edit 1",
                          ".vesksave.2": "somebody's", ".vesksave.3": "edit 2"})

    def test_reinstall_with_force_keeps_the_edit_silently(self):
        self.publish("1", [File("etc/p.conf", "base")])
        self.assert_ok("add", "p")
        self.box.write("/etc/p.conf", "mine")
        done = self.assert_ok("add", "-f", "p")
        self.assertTrue(done.stdout.endswith("Processing 'p'...\nDone.\n"), done.stdout)
        self.assertEqual(self.box.read("/etc/p.conf"), "mine")
        self.assertFalse(self.box.exists("/etc/p.conf.vesknew"))

    def test_inside_another_root(self):
        top = "/srv/system"
        os.makedirs(self.box.path(f"{top}/etc/vesk"))
        shutil.copy(self.box.path("/etc/vesk/repositories.conf"),
                    self.box.path(f"{top}/etc/vesk/repositories.conf"))
        self.publish("1", [File("etc/p.conf", "base"), File("opt/p", "x")])
        self.assert_ok("--root", top, "update")
        self.assert_ok("--root", top, "add", "p")
        self.assertEqual(self.assert_ok("--root", top, "check").stdout,
                         "1 packages, 2 files checked, 0 altered\n")
        self.box.write(f"{top}/etc/p.conf", "mine")
        self.box.write(f"{top}/opt/p", "y")
        done = self.vesk("--root", top, "check")
        self.assertEqual((done.status, done.stdout),
                         (1, "p: /etc/p.conf: modified configuration file\n"
                             "p: /opt/p: content changed\n"
                             "1 packages, 2 files checked, 1 altered\n"))
        self.publish("2", [File("etc/p.conf", "new"), File("opt/p", "x")])
        self.assert_ok("--root", top, "update")
        done = self.assert_ok("--root", top, "upgrade")
        self.assertIn("Processing 'p'...\nWARN: /etc/p.conf was modified; the new version is "
                      "saved as /etc/p.conf.vesknew\n", done.stdout)
        self.assertEqual(self.box.read(f"{top}/etc/p.conf.vesknew"), "new")
        self.assertFalse(self.box.exists("/etc/p.conf.vesknew"))
