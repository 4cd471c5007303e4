"""Updates that cost little when nothing changed, and downloads that resume; served by nginx
from Debian on 127.0.0.1, the way a mirror runs, for its validators, 304s and ranges."""

import os
import random
import socket
import time
import unittest

import nginx_server
from fixture import VeskTestCase
from test_signed import Scenario

UPDATING = "Updating repositories...\n"
SYNC_DB = "/var/cache/vesk/sync.db"
DOWNLOADS = "/tmp/vesk/downloads"


def updated(name, count):
    return f"Updated '{name}' repository ({count} packages updated)\n"


def closed_base():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def blob(size, seed):
    """Bytes zstd cannot shrink, so the archive is about `size` long."""
    return random.Random(seed).randbytes(size)


class Settler:
    """Gives every file written in the served folders since the last call a modification time
    of its own, older than now: vesk trusts a Last-Modified only when it is older than the
    answer's Date, and a test writes and fetches within the same second."""

    def __init__(self):
        self.next_time = int(time.time()) - 1000
        self.set = {}  # path -> the mtime given to it

    def settle(self, *folders):
        self.next_time += 1
        for folder in folders:
            for base, _, names in os.walk(folder):
                for name in names:
                    path = os.path.join(base, name)
                    if self.set.get(path) != os.stat(path).st_mtime_ns:
                        os.utime(path, (self.next_time, self.next_time))
                        self.set[path] = os.stat(path).st_mtime_ns


class NginxCase(VeskTestCase):
    """The fixture's repository folder served by nginx; archive addresses point at nginx."""

    def setUp(self):
        super().setUp()
        self.python_base = self.repo.base
        self.settler = Settler()
        self.served_folders = []
        self.nginx = self.serve(self.repo.folder)
        self.repo.base = self.nginx.base
        self.box.set_repositories(f"{self.nginx.base} core\n")

    def serve(self, folder, extra=""):
        server = nginx_server.start(folder, extra)
        self.addCleanup(nginx_server.stop, server)
        self.served_folders.append(folder)
        return server

    def vesk(self, *args, **kwargs):
        self.settler.settle(*self.served_folders)
        return super().vesk(*args, **kwargs)

    def cache_bytes(self):
        with open(self.box.path(SYNC_DB), "rb") as f:
            return f.read()


class ConditionalIndex(NginxCase):
    def test_an_unchanged_index_costs_one_304_and_writes_nothing(self):
        self.repo.add("hello", "1.0", data={"usr/share/hello/a": "a\n"})
        self.repo.add("tool", "2.0", data={})
        first = self.publish_and_update()
        self.assertEqual((first.stdout, first.stderr), (UPDATING + updated("core", 2), ""))
        before = self.cache_bytes()
        [fetched] = self.nginx.requests()
        self.assertEqual((fetched.path, fetched.status, fetched.if_none_match), ("/index.json", 200, "-"))

        again = self.assert_ok("update")
        self.assertEqual((again.stdout, again.stderr), (first.stdout, ""))
        self.assertEqual(self.cache_bytes(), before)
        asked = self.nginx.requests()[-1]
        self.assertEqual((asked.path, asked.status, asked.sent), ("/index.json", 304, 0))
        self.assertTrue(asked.if_none_match.startswith('"'), asked)
        self.assertTrue(asked.if_modified_since.endswith(" GMT"), asked)

        # A changed index is fetched and stored as always, and is then the one asked about.
        self.repo.add("third", "1.0", data={})
        changed = self.publish_and_update()
        self.assertEqual(changed.stdout, UPDATING + updated("core", 3))
        asked = self.nginx.requests()[-1]
        self.assertEqual(asked.status, 200)
        self.assertNotEqual(asked.if_none_match, "-")  # the old validator, which no longer held
        self.assertEqual(len(self.box.cached()), 3)
        self.assertEqual(self.assert_ok("update").stdout, UPDATING + updated("core", 3))
        self.assertEqual(self.nginx.requests()[-1].status, 304)

    def test_validators_of_another_base_are_not_sent(self):
        self.repo.add("hello", "1.0", data={})
        self.repo.publish()
        other = self.serve(self.repo.folder)
        dead = closed_base()
        self.box.write("/etc/vesk/mirrors.conf", f"{dead} {self.nginx.base}\n")
        self.box.set_repositories(f"{other.base} core\n")
        self.assert_ok("update")
        # The index now comes from the mirror: the validators of the other base stay unsent.
        self.box.set_repositories(f"{dead} core\n")
        done = self.assert_ok("update")
        self.assertEqual(done.stdout, UPDATING + updated("core", 1))
        self.assertEqual([(r.status, r.if_none_match) for r in self.nginx.requests()], [(200, "-")])
        before = self.cache_bytes()
        done = self.assert_ok("update")
        self.assertEqual(done.stdout, UPDATING + updated("core", 1))
        self.assertEqual(self.nginx.requests()[-1].status, 304)
        self.assertEqual(self.cache_bytes(), before)


class SignedSignatureFirst(unittest.TestCase):
    def setUp(self):
        self.s = Scenario(self)
        self.nginx = nginx_server.start(self.s.repo.folder)
        self.addCleanup(nginx_server.stop, self.nginx)
        self.s.box.set_repositories(f"{self.nginx.base} core\n")
        self.s.trust("k")
        self.settler = Settler()

    def cache_bytes(self):
        with open(self.s.box.path(SYNC_DB), "rb") as f:
            return f.read()

    def trusted(self):
        return self.s.box.query("/var/lib/vesk/local.db", "SELECT serial, expires FROM repo_trust")

    def update(self):
        self.settler.settle(self.s.repo.folder)
        done = self.s.box.vesk("update")
        self.assertEqual((done.stdout, done.stderr), (UPDATING + updated("core", 1), ""))

    def paths_since(self, count):
        return [(r.path, r.status) for r in self.nginx.requests()[count:]]

    def test_an_unchanged_index_is_not_downloaded(self):
        now = int(time.time())
        self.s.sign(epoch=now - 100)
        self.update()
        self.assertEqual(self.paths_since(0), [("/index.json.sig", 200), ("/index.json", 200)])
        before = self.cache_bytes()
        rows = self.s.box.cached()

        self.update()
        self.assertEqual(self.paths_since(2), [("/index.json.sig", 304)])
        self.assertEqual(self.cache_bytes(), before)

        # Signed again with a later expiry: only the signature travels, the trust moves on.
        old_trust = self.trusted()
        self.s.sign(epoch=now, days=60)
        self.update()
        self.assertEqual(self.paths_since(3), [("/index.json.sig", 200)])
        self.assertEqual(self.s.box.cached(), rows)
        [(serial, expires)] = self.trusted()
        self.assertGreater(serial, old_trust[0][0])
        self.assertGreater(expires, old_trust[0][1])

    def test_the_same_signature_again_changes_nothing(self):
        self.s.sign()
        self.update()
        # A server without validators sends the signature whole each time.
        self.s.box.set_repositories(f"{self.s.repo.base} core\n")
        self.update()
        self.assertEqual(self.s.repo.served(), ["/index.json.sig"])
        before = self.cache_bytes()
        self.update()
        self.assertEqual(self.s.repo.served(), ["/index.json.sig"] * 2)
        self.assertEqual(self.cache_bytes(), before)


class ResumedDownloads(NginxCase):
    SIZE = 400_000

    def setUp(self):
        super().setUp()
        self.repo.add("big", "1.0", data={"usr/share/big/blob": blob(self.SIZE, 1)})
        self.publish_and_update()
        with open(os.path.join(self.repo.folder, "big-1.0.tar.zst"), "rb") as f:
            self.archive = f.read()

    def leave(self, data):
        """What a killed run would have left of the archive."""
        folder = self.box.path(DOWNLOADS)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(self.box.path("/tmp/vesk"), 0o700)
        with open(os.path.join(folder, "big-1.0.tar.zst"), "wb") as f:
            f.write(data)

    def archive_requests(self):
        return [(r.status, r.range, r.sent) for r in self.nginx.requests()
                if r.path == "/big-1.0.tar.zst"]

    def test_a_partial_archive_is_continued(self):
        cut = len(self.archive) * 3 // 5
        self.leave(self.archive[:cut])
        done = self.assert_ok("add", "big")
        self.assertNotIn("WARN", done.stderr)
        self.assertEqual(self.archive_requests(), [(206, f"bytes={cut}-", len(self.archive) - cut)])
        self.assertEqual(self.box.read("/usr/share/big/blob").encode("utf-8", "surrogateescape"),
                         blob(self.SIZE, 1))

    def test_a_whole_archive_left_behind_is_only_checked(self):
        self.leave(self.archive)
        self.assert_ok("add", "big")
        self.assertEqual([r[:2] for r in self.archive_requests()],
                         [(416, f"bytes={len(self.archive)}-")])
        self.assertIn("big", self.box.installed())

    def test_a_resumed_file_that_does_not_match_is_fetched_again_from_the_start(self):
        cut = len(self.archive) // 2
        self.leave(b"\0" * cut)
        done = self.assert_ok("add", "big")
        self.assertEqual(done.stderr, "")
        self.assertEqual(self.archive_requests(), [(206, f"bytes={cut}-", len(self.archive) - cut),
                                                   (200, "-", len(self.archive))])
        self.assertIn("big", self.box.installed())


    def test_a_transfer_cut_on_the_primary_is_continued_on_the_mirror(self):
        # The primary sends half of every file, then closes the connection.
        primary = f"{self.python_base}/drop"
        self.repo.index["big"][0]["url"] = f"{primary}/big-1.0.tar.zst"
        self.repo.publish()
        self.box.set_repositories(f"{primary} core\n")
        self.box.write("/etc/vesk/mirrors.conf", f"{primary} {self.nginx.base}\n")
        self.assert_ok("update")
        done = self.assert_ok("add", "big")
        self.assertRegex(done.stderr, rf"^WARN: Unable to download {primary}/big-1.0.tar.zst: "
                         rf"io: [^\n]+; trying {self.nginx.base}/big-1.0.tar.zst\n$")
        half = len(self.archive) // 2
        self.assertEqual(self.archive_requests(), [(206, f"bytes={half}-", len(self.archive) - half)])
        self.assertIn("big", self.box.installed())


class ResumeWithoutRanges(VeskTestCase):
    def test_a_server_without_ranges_sends_the_whole_file(self):
        self.repo.add("big", "1.0", data={"usr/share/big/blob": blob(200_000, 2)})
        self.publish_and_update()
        with open(os.path.join(self.repo.folder, "big-1.0.tar.zst"), "rb") as f:
            archive = f.read()
        folder = self.box.path(DOWNLOADS)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(self.box.path("/tmp/vesk"), 0o700)
        with open(os.path.join(folder, "big-1.0.tar.zst"), "wb") as f:
            f.write(archive[:1000])
        self.assert_ok("add", "big")
        self.assertEqual(self.repo.served()[-1], "/big-1.0.tar.zst")
        self.assertIn("big", self.box.installed())


if __name__ == "__main__":
    unittest.main()
