"""The command line, the error report and database start-up, run on the real binary."""

import os
import unittest

from sandbox import Sandbox

LOCAL_FOLDER = "/var/lib/vesk"
CACHE_FOLDER = "/var/cache/vesk"
# A root of its own, whose /var the tests below may make as they need.
ROOT = "/srv/root"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def assert_no_databases(self):
        self.assertFalse(self.box.exists(LOCAL_FOLDER))
        self.assertFalse(self.box.exists(CACHE_FOLDER))

    def test_help_version_and_errors_touch_nothing(self):
        cases = [
            # args, status, stdout contains, stderr contains
            ((), 2, "", "Usage: vesk <COMMAND>"),
            (("--help",), 0, "Tallmer package manager for Velmora Linux", ""),
            (("help", "add"), 0, "Usage: vesk add [OPTIONS] <PACKAGES>...", ""),
            (("--version",), 0, "vesk 1.1.0\n", ""),
            (("-V",), 0, "vesk 1.1.0\n", ""),
            (("add",), 2, "", "error: "),
            (("add", "-f"), 2, "", "<PACKAGES>"),
            (("update", "extra"), 2, "", "error: unexpected argument 'extra' found"),
            (("upgrade", "extra"), 2, "", "Usage: vesk upgrade"),
            (("add", "-f", "a", "--force"), 2, "", "--force"),
            (("frobnicate",), 2, "", "error: "),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                done = self.box.vesk(*args)
                self.assertEqual(done.status, status, done)
                self.assertIn(out, done.stdout)
                self.assertIn(err, done.stderr)
                if status == 2:
                    self.assertEqual(done.stdout, "")
                else:
                    self.assertEqual(done.stderr, "")
        self.assert_no_databases()

    def test_first_run_creates_both_databases(self):
        done = self.box.vesk("update")
        self.assertEqual(done.status, 1)
        for folder in (LOCAL_FOLDER, CACHE_FOLDER):
            st = os.stat(self.box.path(folder))
            self.assertEqual(st.st_mode & 0o777, 0o755)
        self.assertEqual(self.box.installed(), {})
        self.assertEqual(self.box.cached(), [])

    def test_plain_file_at_database_folder(self):
        self.box.write(LOCAL_FOLDER, "not a folder")
        done = self.box.vesk("remove", "x")
        self.assertEqual(done.status, 1)
        self.assertTrue(done.stderr.startswith(
            "Error: ERROR: Unable to open SQLite database.\n\nCaused by:\n    "), done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertFalse(self.box.exists(CACHE_FOLDER))

    def test_plain_file_on_the_way(self):
        self.box.write(ROOT + "/var", "not a folder")
        done = self.box.vesk("--root", ROOT, "remove", "x")
        self.assertEqual(done.status, 1)
        self.assertEqual(done.stderr,
                         f"Error: ERROR: Unable to create folder {ROOT}/var/lib/vesk. Are you "
                         "root ?\n\nCaused by:\n    Not a directory\n")

    def test_untrusted_folders_are_refused(self):
        cases = [
            # owner uid, gid, mode of the root's /var, expected reason
            (65534, 0, 0o755, "owned by uid 65534"),
            (0, 0, 0o775, "writable by group or others"),
            (0, 0, 0o757, "writable by group or others"),
        ]
        for uid, gid, mode, reason in cases:
            with self.subTest(mode=oct(mode), uid=uid), Sandbox() as box:
                os.makedirs(box.path(ROOT + "/var"))
                os.chown(box.path(ROOT + "/var"), uid, gid)
                os.chmod(box.path(ROOT + "/var"), mode)
                done = box.vesk("--root", ROOT, "remove", "x")
                self.assertEqual(done.status, 1)
                self.assertEqual(done.stderr,
                                 f"Error: ERROR: Refusing to use {ROOT}/var: {reason}\n")
                self.assertEqual(os.listdir(box.path(ROOT + "/var")), [])

    def test_root_owned_sticky_folder_is_accepted(self):
        os.makedirs(self.box.path(ROOT + "/var"))
        os.chmod(self.box.path(ROOT + "/var"), 0o1777)
        done = self.box.vesk("--root", ROOT, "remove", "x")
        self.assertNotIn("Refusing", done.stderr)
        self.assertTrue(self.box.exists(ROOT + "/var/lib/vesk/local.db"))
        self.assertTrue(self.box.exists(ROOT + "/var/cache/vesk/sync.db"))

    def test_subcommand_error_is_one_report(self):
        done = self.box.vesk("update")
        self.assertEqual(done.status, 1)
        self.assertTrue(done.stderr.startswith("Error: "))
        self.assertEqual(done.stderr.count("Error: "), 1)

    def test_vesk_core_runs_what_vesk_hands_over_and_its_absence_is_reported(self):
        """vesk answers queries itself and hands the other commands to the vesk-core of its
        installed layout; without one, those fail with a report and the queries still work."""
        self.box.set_repositories("")
        done = self.box.vesk("update")  # what vesk-core says of an empty repository list
        self.assertEqual((done.status, done.stdout, done.stderr),
                         (1, "Updating repositories...\n", "Error: ERROR: No valid repositories\n"))
        os.unlink(self.box.path("/usr/local/libexec/vesk/vesk-core"))
        done = self.box.vesk("update")
        self.assertEqual(done.status, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr,
                         "Error: ERROR: Unable to run /usr/local/bin/../libexec/vesk/vesk-core\n\n"
                         "Caused by:\n    No such file or directory\n")
        for args in (("list",), ("--version",), ("help",)):
            with self.subTest(args=args):
                self.assertEqual(self.box.vesk(*args).status, 0)


if __name__ == "__main__":
    unittest.main()
