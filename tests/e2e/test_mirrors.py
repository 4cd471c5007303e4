"""Mirrors: /etc/vesk/mirrors.conf gives a repository more base addresses, tried in order after
the configured one when an index or an archive cannot be had from it."""

import hashlib
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

import repo_server
from fixture import VeskTestCase
from test_signed import Scenario, vesk_repo

UPDATING = "Updating repositories...\n"
TIMEOUT = {"VESK_TIMEOUT": "2"}


def updated(name, count):
    return f"Updated '{name}' repository ({count} packages updated)\n"


def warn(base, cause, following, name="core"):
    return f"WARN: Unable to update repository '{name}' from {base}: {cause}; trying {following}\n"


def closed_port():
    """A port on 127.0.0.1 where nothing listens: connections are refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    """A second server on a folder of its own (a copy of what another serves, or not)."""

    def __init__(self, test, folder=None):
        self.folder = folder or tempfile.mkdtemp(prefix="vesk-mirror-")
        if folder is None:
            test.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.server, port = repo_server.start_server(self.folder)
        test.addCleanup(repo_server.stop, self.server)
        self.base = f"http://127.0.0.1:{port}"

    def served(self):
        return list(self.server.served)


class IndexFailover(VeskTestCase):
    def setUp(self):
        super().setUp()
        self.repo.add("hello", "1.0", data={"usr/share/hello/a": "a\n"})
        self.repo.add("tool", "2.0", data={})
        self.repo.publish()
        # The broken index lies beside the good one, under a base of its own.
        self.repo.write_index('{"hello": [', "broken/index.json")
        self.mirror = Served(self, self.repo.folder)

    def configure(self, primary, *mirrors):
        self.box.set_repositories(f"{primary} core\n")
        self.box.write("/etc/vesk/mirrors.conf", "# mirrors of core\n\n" + "".join(
            f"  {primary}/ \t {m}  \n" for m in mirrors))

    def test_the_mirror_takes_over_from_a_failing_primary(self):
        dead = f"http://127.0.0.1:{closed_port()}"
        cases = [
            ("refused", dead, "connection failed"),
            ("404", f"{self.repo.base}/nothing", "http status: 404"),
            ("500", f"{self.repo.base}/answer/500", "http status: 500"),
            ("stalled", f"{self.repo.base}/stall", "no data received for 2 seconds"),
            ("broken index", f"{self.repo.base}/broken", None),
        ]
        for name, primary, cause in cases:
            with self.subTest(name):
                self.configure(primary, self.mirror.base)
                done = self.vesk("update", env=TIMEOUT)
                self.assertEqual(done.stdout, UPDATING + updated("core", 2))
                if cause is None:  # the JSON reader's own description, on one line
                    self.assertRegex(done.stderr, r"^WARN: Unable to update repository 'core' "
                                     rf"from {primary}: [^\n]+; trying {self.mirror.base}\n$")
                else:
                    self.assertEqual(done.stderr, warn(primary, cause, self.mirror.base))
                self.assertEqual(len(self.box.cached()), 2)

    def test_every_base_failing_gives_the_last_failure(self):
        dead = f"http://127.0.0.1:{closed_port()}"
        self.configure(dead, f"{self.repo.base}/answer/500", f"{self.repo.base}/broken")
        done = self.vesk("update")
        lines = done.stderr.splitlines()
        self.assertEqual(done.stdout, UPDATING)
        self.assertEqual(lines[:2], [
            warn(dead, "connection failed", f"{self.repo.base}/answer/500").rstrip("\n"),
            warn(f"{self.repo.base}/answer/500", "http status: 500",
                 f"{self.repo.base}/broken").rstrip("\n")])
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[2].startswith(
            "ERROR: Repository 'core' index is invalid or corrupted: "), lines[2])

    def test_a_working_primary_is_all_there_is(self):
        # Output and requests exactly as without mirrors; a missing list is no list.
        self.configure(self.repo.base, self.mirror.base)
        done = self.assert_ok("update")
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 2), ""))
        self.assertEqual(self.mirror.served(), [])
        self.box.write("/etc/vesk/mirrors.conf", "")
        os.unlink(self.box.path("/etc/vesk/mirrors.conf"))
        self.assertEqual(self.assert_ok("update").stdout, UPDATING + updated("core", 2))

    def test_a_mirror_of_another_repository_is_not_used(self):
        self.box.set_repositories(f"{self.repo.base}/nothing core\n")
        self.box.write("/etc/vesk/mirrors.conf", f"{self.repo.base}/other {self.mirror.base}\n"
                       f"{self.repo.base}/nothing/x {self.mirror.base}\n")
        done = self.vesk("update")
        self.assertEqual(done.stderr,
                         "ERROR: Unable to update repository 'core': http status: 404\n")
        self.assertEqual(self.mirror.served(), [])

    def test_comments_after_fields_and_lines_that_are_not_mirrors(self):
        dead = f"http://127.0.0.1:{closed_port()}"
        self.box.set_repositories(f"{dead} core\n")
        self.box.write("/etc/vesk/mirrors.conf",
                       f"# mirrors of core\n{dead}\n"
                       f"{dead} {self.mirror.base}   # the second office\n"
                       f"{dead} {self.repo.base}/nothing extra\n")
        done = self.vesk("update")
        self.assertEqual(done.stdout, UPDATING + updated("core", 2))
        self.assertEqual(done.stderr,
                         "WARN: /etc/vesk/mirrors.conf:2: expected 'BASE_URL MIRROR_BASE_URL'\n"
                         "WARN: /etc/vesk/mirrors.conf:4: expected 'BASE_URL MIRROR_BASE_URL'\n"
                         + warn(dead, "connection failed", self.mirror.base))

    def test_inside_another_root(self):
        root = "/srv/target"
        dead = f"http://127.0.0.1:{closed_port()}"
        self.box.write(f"{root}/etc/vesk/repositories.conf", f"{dead} core\n")
        self.box.write(f"{root}/etc/vesk/mirrors.conf", f"{dead} {self.mirror.base}\n")
        # The host's own list names no mirror: only the root's counts.
        done = self.vesk("--root", root, "update")
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 2),
                                                      warn(dead, "connection failed",
                                                           self.mirror.base)))
        self.assertTrue(self.box.exists(f"{root}/var/cache/vesk/sync.db"))


class SignedFailover(unittest.TestCase):
    """A stale or tampered mirror is one more failure: the next base is tried."""

    def setUp(self):
        self.s = Scenario(self)
        self.s.trust("k")
        self.s.sign(epoch=int(time.time()) - 1000)
        self.good = Served(self, self.s.repo.folder)
        self.bad_folder = tempfile.mkdtemp(prefix="vesk-bad-")
        self.addCleanup(shutil.rmtree, self.bad_folder, ignore_errors=True)
        self.bad = Served(self, self.bad_folder)

    def copy_to_bad(self):
        for name in ("index.json", "index.json.sig"):
            shutil.copyfile(self.s.path(name), os.path.join(self.bad_folder, name))

    def configure(self):
        self.s.box.set_repositories(f"{self.bad.base} core\n")
        self.s.box.write("/etc/vesk/mirrors.conf", f"{self.bad.base} {self.good.base}\n")

    def test_a_bad_signature_or_an_older_serial_moves_on(self):
        self.configure()
        # First the good index alone, so that its serial is trusted; a copy of it is kept.
        self.copy_to_bad()
        old = tempfile.mkdtemp(prefix="vesk-old-")
        self.addCleanup(shutil.rmtree, old, ignore_errors=True)
        for name in ("index.json", "index.json.sig"):
            shutil.copyfile(self.s.path(name), os.path.join(old, name))
        done = self.s.box.vesk("update")
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 1), ""))

        # Tampered: a flipped byte in the signed index.
        self.s.publish(("more", "1"))
        self.s.sign(epoch=int(time.time()) - 500)
        self.copy_to_bad()
        path = os.path.join(self.bad_folder, "index.json")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[5] ^= 1
        with open(path, "wb") as f:
            f.write(bytes(data))
        done = self.s.box.vesk("update")
        self.assertEqual(done.stdout, UPDATING + updated("core", 2))
        self.assertEqual(done.stderr, warn(
            self.bad.base, "signature check failed: the index does not match its signature",
            self.good.base))

        # Stale: the bad server still serves the first signature, older than the trusted one.
        for name in ("index.json", "index.json.sig"):
            shutil.copyfile(os.path.join(old, name), os.path.join(self.bad_folder, name))
        self.s.publish(("third", "1"))
        self.s.sign(epoch=int(time.time()))
        done = self.s.box.vesk("update")
        self.assertEqual(done.stdout, UPDATING + updated("core", 3))
        self.assertRegex(done.stderr, r"^WARN: Unable to update repository 'core' from "
                         rf"{self.bad.base}: signature check failed: serial [0-9]+ is older than "
                         rf"the trusted serial [0-9]+; trying {self.good.base}\n$")


class ArchiveFailover(VeskTestCase):
    """Archives follow their repository: the same path on each mirror, in order."""

    def setUp(self):
        super().setUp()
        self.dead = f"http://127.0.0.1:{closed_port()}"
        self.mirror = Served(self, self.repo.folder)
        for name in ("a", "b", "c", "d"):
            self.repo.add(name, "1.0", data={f"usr/share/{name}/f": name + "\n"})
        for versions in self.repo.index.values():
            for entry in versions:
                entry["url"] = entry["url"].replace(self.repo.base, self.dead)
        self.repo.publish()
        self.box.set_repositories(f"{self.dead} core\n")
        self.box.write("/etc/vesk/mirrors.conf", f"{self.dead} {self.mirror.base}\n")
        self.assert_ok("update")

    def test_after_three_failures_a_base_gets_no_more_requests(self):
        before = len(self.mirror.served())
        done = self.assert_ok("add", "a", "b", "c", "d", env={"VESK_PARALLEL_DOWNLOADS": "1"})
        warnings = [line for line in done.stderr.splitlines() if line.startswith("WARN")]
        self.assertEqual(warnings, [
            f"WARN: Unable to download {self.dead}/{n}-1.0.tar.zst: connection failed; "
            f"trying {self.mirror.base}/{n}-1.0.tar.zst" for n in ("a", "b", "c")])
        self.assertEqual(sorted(self.mirror.served()[before:]),
                         [f"/{n}-1.0.tar.zst" for n in ("a", "b", "c", "d")])
        self.assertEqual(set(self.box.installed()), {"a", "b", "c", "d"})

    def test_a_wrong_digest_moves_on_and_all_failing_gives_todays_error(self):
        # The mirror serves another file under the name the index lists.
        tampered = tempfile.mkdtemp(prefix="vesk-tampered-")
        self.addCleanup(shutil.rmtree, tampered, ignore_errors=True)
        with open(os.path.join(tampered, "a-1.0.tar.zst"), "wb") as f:
            f.write(b"not the archive")
        bad = Served(self, tampered)
        self.box.set_repositories(f"{bad.base} core\n")
        with open(os.path.join(self.repo.folder, "index.json"), encoding="utf-8") as f:
            entries = json.load(f)
        expected = entries["a"][0]["hash"]
        for versions in entries.values():
            for entry in versions:
                entry["url"] = entry["url"].replace(self.dead, bad.base)
        self.repo.write_index(json.dumps(entries))
        self.box.write("/etc/vesk/mirrors.conf", f"{bad.base} {self.mirror.base}\n")
        self.assert_ok("update")
        done = self.assert_ok("add", "a")
        digest = hashlib.sha256(b"not the archive").hexdigest()
        self.assertIn(f"WARN: Unable to download {bad.base}/a-1.0.tar.zst: digest mismatch "
                      f"(expected {expected}, got {digest}); trying "
                      f"{self.mirror.base}/a-1.0.tar.zst\n", done.stderr)
        self.assertEqual(set(self.box.installed()), {"a"})

        # No mirror left: today's error, naming the last address.
        self.box.write("/etc/vesk/mirrors.conf", f"{bad.base} {self.dead}\n")
        done = self.vesk("add", "b")
        self.assertEqual(done.status, 1)
        self.assertIn(f"WARN: Unable to download {bad.base}/b-1.0.tar.zst: http status: 404; "
                      f"trying {self.dead}/b-1.0.tar.zst\n", done.stderr)
        self.assertIn(f"Error: ERROR: Unable to download from {self.dead}/b-1.0.tar.zst\n\n"
                      "Caused by:\n    connection failed\n", done.stderr)


if __name__ == "__main__":
    unittest.main()
