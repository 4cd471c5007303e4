"""Download progress on a terminal, and nothing of it anywhere else."""

import os
import re
import unittest

from fixture import VeskTestCase

PROGRESS = re.compile(r"\r[^\r\n]*\x1b\[K")
EXPECTED = ("Resolving packages and dependencies...\n"
            "The following packages will be installed:\n"
            "| big (v1) | | small (v1) | \n\n"
            "Processing 'big'...\nProcessing 'small'...\nDone.\n")


class Progress(VeskTestCase):
    def setUp(self):
        super().setUp()
        # Large enough for several redraws to be possible, random so zstd cannot shrink it.
        # Served slowly, so that the line is drawn however fast the machine.
        self.repo.add("big", "1", data={"opt/big/blob": os.urandom(4 << 20)})["url"] = \
            self.repo.url("slow/big-1.tar.zst")
        self.repo.add("small", "1", data={"opt/small": "s"})
        self.publish_and_update()

    def test_terminal_shows_and_erases_a_progress_line(self):
        done = self.box.run("-qec", "/usr/local/bin/vesk add big small", "/dev/null",
                            program="/usr/bin/script")
        self.assertEqual(done.status, 0, done)
        out = done.stdout.replace("\r\n", "\n")
        # Every transfer in flight, the one whose turn it is first.
        self.assertRegex(out, r"\rbig  [0-9.]+ [KMG]?i?B / 4\.0 MiB  [0-9.]+ [KMG]?i?B/s"
                              r"(  \|  [^\r\n]*)?\x1b\[K")
        self.assertIn("\r\x1b[K", out)
        # Without the progress lines, the terminal shows exactly what a pipe receives.
        self.assertEqual(PROGRESS.sub("", out), EXPECTED, out)

    def test_pipes_get_no_progress_at_all(self):
        done = self.assert_ok("add", "big", "small")
        self.assertEqual(done.stdout, EXPECTED)
        self.assertNotIn("\r", done.stdout + done.stderr)
        self.assertNotIn("\x1b", done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")


if __name__ == "__main__":
    unittest.main()
